// The Xtream Codes import over arbitrary downloads: the input is cut at two 0x00 bytes into
// the account, categories and streams answers. Whatever they hold, the import answers JSON.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lists/xtream.h"

namespace {

void write_file(const std::string& path, std::string_view bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string base = "/tmp/xtream_fuzz." + std::to_string(getpid());
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view parts[3];
    for (int i = 0; i < 3; ++i) {
        const size_t cut = i < 2 ? input.find('\0') : std::string_view::npos;
        parts[i] = input.substr(0, cut);
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    }
    write_file(base + ".account", parts[0]);
    write_file(base + ".categories", parts[1]);
    write_file(base + ".streams", parts[2]);
    const std::string answer = xtream::import_account("http://h/player_api.php?username=u&password=p",
                                                      base + ".account", base + ".categories", base + ".streams",
                                                      base + ".m3u");
    if (answer.empty() || answer.front() != '{' || answer.back() != '}') std::abort();
    std::remove((base + ".m3u").c_str());
    return 0;
}
