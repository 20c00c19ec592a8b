// PGS display sets written by hand (ffmpeg has no PGS encoder): one set showing two objects
// side by side and one that clears the screen, as a .sup file ffmpeg reads and re-encodes.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

struct DisplaySet {
    int64_t pts = 0;  // 90 kHz
    std::vector<std::vector<uint8_t>> segments;
};

// Shown at 0.5 s on a canvas of width x height, cleared at 2 s.
std::vector<DisplaySet> pgs_sets(uint32_t width, uint32_t height);
// The sets as a .sup file ("PG", pts, dts, segment).
std::vector<uint8_t> sup_file(const std::vector<DisplaySet>& sets);

}  // namespace testsupport
