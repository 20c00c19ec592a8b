// Quality of the deinterlacer: luma PSNR of every output field against the progressive picture
// of its instant, over 10 s of 576i and 1080i in both field orders (bars scrolling up, the hard
// case), beside ffmpeg's yadif=mode=send_field:parity=auto and bwdif=mode=send_field on the same
// decoded frames. The first six frames (the deinterlacer's warm-up) are left out. Pictures are
// piped from the ffmpeg program, so nothing large lands on disk.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/DeinterlaceKernel.h"
#include "engine/GPU.h"
#include "platform/gl/FramePool.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// Frames with a lower index are deinterlaced and read from every pipe but left out of the means.
constexpr int kSkipFrames = 6;
constexpr double kSeconds = 10;

// Owns a popen stream on an ffmpeg command's standard output. Reads fail once the stream is null
// or exhausted.
struct Pipe {
    // Its messages go nowhere: a pipe closed before its end makes ffmpeg complain.
    explicit Pipe(const std::string& command) : file(popen((command + " 2>/dev/null").c_str(), "r")) {}
    ~Pipe() {
        if (file) pclose(file);
    }
    // One picture of `size` bytes; false at the end.
    bool read(std::vector<uint8_t>& picture, size_t size) {
        picture.resize(size);
        // A short read counts as the end, so a partial last picture is never compared.
        return file && std::fread(picture.data(), 1, size, file) == size;
    }
    FILE* file;
};

double lumaPsnr(const uint8_t* a, const uint8_t* b, size_t samples) {
    double sum = 0;
    for (size_t i = 0; i < samples; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    // A zero sum means identical pictures and is reported as 99 dB instead of dividing by zero.
    // Example: 4 samples with total squared error 4 give 10·log10(65025·4/4) ≈ 48.13 dB.
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(samples) / sum);
}

struct Mean {
    double sum = 0;
    int count = 0;
    void add(double v) {
        sum += v;
        ++count;
    }
    // An empty mean reads 0, so a run with no counted fields prints 0 dB.
    double value() const { return count ? sum / count : 0; }
};

// Copies a packed NV12 picture (w bytes per row: h luma rows, then h/2 rows of interleaved chroma)
// row by row into a pool frame whose rows are linesize apart.
ob::plat::VideoFrame toFrame(ob::plat::FramePool& pool, const std::vector<uint8_t>& nv12, int w, int h) {
    auto frame = *pool.get();
    const AVFrame& f = *frame.frame;
    for (int y = 0; y < h; ++y) std::memcpy(f.data[0] + y * f.linesize[0], &nv12[size_t(y) * size_t(w)], size_t(w));
    for (int y = 0; y < h / 2; ++y)
        std::memcpy(f.data[1] + y * f.linesize[1], &nv12[size_t(w) * size_t(h) + size_t(y) * size_t(w)], size_t(w));
    return frame;
}

void measure(const std::string& size, bool bottomFirst) {
    // Splits "WxH" at the x: "720x576" gives w 720 and h 576.
    const int w = std::stoi(size.substr(0, size.find('x'))), h = std::stoi(size.substr(size.find('x') + 1));
    const std::string source = "smptehdbars=s=" + size + ":r=50,scroll=vertical=0.01";
    const std::string file = "/tmp/ob_deint_quality_" + size + (bottomFirst ? "_bff" : "_tff") + ".ts";
    // tinterlace weaves pairs of 50 fps progressive pictures into 25 fps interlaced frames with
    // the chosen field first. setfield and the x264 parity flag mark the same order in the stream.
    const std::string weave = bottomFirst ? "tinterlace=interleave_bottom,setfield=bff -x264-params bff=1"
                                          : "tinterlace=interleave_top,setfield=tff -x264-params tff=1";
    // Interlaced x264 at CRF 12 in MPEG-TS makes the decoded frames that both the deinterlacer and
    // ffmpeg's filters start from.
    const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i '" + source + "' -t " + std::to_string(kSeconds) +
                             " -vf " + weave + " -c:v libx264 -flags +ilme+ildct -crf 12 -g 25 -bf 2 -an -f mpegts " + file;
    if (std::system(make.c_str()) != 0) {
        std::printf("%s: ffmpeg could not make the stream\n", size.c_str());
        return;
    }
    const size_t nv12Size = size_t(w) * size_t(h) * 3 / 2, lumaSize = size_t(w) * size_t(h);
    // The progressive source at 50 fps gives one picture per output field, the truth each field is
    // compared against.
    Pipe progressive("ffmpeg -nostdin -v error -f lavfi -i '" + source + "' -t " + std::to_string(kSeconds) +
                     " -f rawvideo -pix_fmt yuv420p -");
    // passthrough stops ffmpeg from duplicating or dropping frames, which keeps the pictures on
    // every pipe in step.
    Pipe decoded("ffmpeg -nostdin -v error -i " + file + " -fps_mode passthrough -f rawvideo -pix_fmt nv12 -");
    Pipe yadif("ffmpeg -nostdin -v error -i " + file +
               " -vf yadif=mode=send_field:parity=auto -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -");
    Pipe bwdif("ffmpeg -nostdin -v error -i " + file + " -vf bwdif=mode=send_field -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -");
    // When there is no shared GPU, the loop falls back to the CPU reference kernel on luma only,
    // which is all that is compared.
    ob::GPU* gpu = ob::GPU::shared();
    ob::plat::FramePool pool(w, h, AV_PIX_FMT_NV12, 16);
    std::vector<uint8_t> raw, truth, theirs;
    std::vector<ob::plat::VideoFrame> frames;  // prev, cur, next
    Mean ours, yadifMean, bwdifMean;
    int k = -1;  // the frame index of `cur`
    while (decoded.read(raw, nv12Size)) {
        frames.push_back(toFrame(pool, raw, w, h));
        // Only the last three decoded frames are kept.
        if (frames.size() > 3) frames.erase(frames.begin());
        // The first frame alone makes no output. From the second frame on, each decoded frame
        // produces one pair of fields for the frame before it, so k lags decoding by one.
        if (frames.size() < 2) continue;
        ++k;
        // With two frames held, prev and cur are both the first frame and next is the second. With
        // three, they are the three frames in order.
        const auto& prev = frames.size() == 3 ? frames[0] : frames[0];
        const auto& cur = frames.size() == 3 ? frames[1] : frames[0];
        const auto& next = frames.back();
        ob::plat::VideoFrame outputs[2] = {*pool.get(), *pool.get()};
        if (gpu) {
            // bottomFirst, the order the stream was woven in, goes to the GPU step here and to
            // pairMode in the CPU path.
            gpu->run(prev, cur, next, outputs[0], outputs[1], false, bottomFirst);
        } else {
            for (int o = 0; o < 2; ++o) {
                auto plane = [](const ob::plat::VideoFrame& f) {
                    return ob::plat::ConstPlane{f.frame->data[0], f.frame->linesize[0], f.frame->width, f.frame->height, 1};
                };
                const auto out = plane(outputs[o]);
                // Output 0 takes its fields from prev and cur, and output 1 from cur and next.
                ob::DeinterlaceKernel::run(plane(cur), plane(prev), plane(next), plane(o == 0 ? prev : cur),
                                           plane(o == 0 ? cur : next),
                                           {outputs[o].frame->data[0], out.stride, out.width, out.height, 1},
                                           ob::DeinterlaceKernel::pairMode(o, bottomFirst, false));
            }
        }
        for (int o = 0; o < 2; ++o) {
            // Whole yuv420p pictures (gray would rescale luma to full range); luma is compared.
            if (!progressive.read(truth, nv12Size) || !yadif.read(theirs, nv12Size)) return;
            // k = 6 is the first frame whose two fields enter the means, so fields 0 to 11 are
            // left out.
            const bool counted = k >= kSkipFrames;
            if (counted) yadifMean.add(lumaPsnr(truth.data(), theirs.data(), lumaSize));
            if (!bwdif.read(theirs, nv12Size)) return;
            if (counted) bwdifMean.add(lumaPsnr(truth.data(), theirs.data(), lumaSize));
            std::vector<uint8_t> mine(lumaSize);
            const AVFrame& f = *outputs[o].frame;
            // Luma rows are copied into a packed buffer so that they line up sample for sample
            // with the truth picture's luma.
            for (int y = 0; y < h; ++y) std::memcpy(&mine[size_t(y) * size_t(w)], f.data[0] + y * f.linesize[0], size_t(w));
            if (counted) ours.add(lumaPsnr(truth.data(), mine.data(), lumaSize));
        }
    }
    std::printf("%-9s %s  fields %4d  ours %6.2f dB  yadif %6.2f dB  bwdif %6.2f dB  (ours - yadif %+.2f dB)%s\n",
                size.c_str(), bottomFirst ? "bff" : "tff", ours.count, ours.value(), yadifMean.value(), bwdifMean.value(),
                ours.value() - yadifMean.value(), gpu ? "" : "  [CPU reference: no GPU]");
    std::remove(file.c_str());
}

}  // namespace

int main() {
    // Line buffering prints each result as its measurement finishes, even when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Four measurements: each size, top field first and then bottom field first.
    for (const char* size : {"720x576", "1920x1080"})
        for (const bool bottomFirst : {false, true}) measure(size, bottomFirst);
    return 0;
}
