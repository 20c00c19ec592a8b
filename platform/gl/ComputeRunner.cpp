/*
 * Owns one headless EGL context with an OpenGL 4.3 core profile and runs compute kernels on it.
 * make() opens a display, creates a context with no config or surface, checks the version and
 * records the renderer. shared() does this once under gpuLock and keeps the result for the
 * process. Every GL call sits inside a Current guard, which binds the context for one call and
 * unbinds it afterwards, so any thread holding gpuLock may call compile() or run(). Textures live
 * in Context and are reused by slot across runs while their size and format repeat.
 */
#include "platform/gl/ComputeRunner.h"

// Makes the headers declare the GL and EGL extension functions used below, so they can be called
// directly.
#define GL_GLEXT_PROTOTYPES 1
#define EGL_EGLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace ob::plat {

namespace {

// This is the work-group edge used to size each dispatch. A 1920-wide output gives (1920+15)/16 =
// 120 groups across.
constexpr int kGroupSize = 16;
// A pass that has not finished within this long counts as a failed GPU step.
constexpr GLuint64 kFenceTimeoutNs = 5'000'000'000ull;

// Two-channel planes (interleaved pairs) become RG8; everything else becomes R8. usable() has
// already limited channels to 1 or 2.
GLenum internalFormat(int channels) { return channels == 2 ? GL_RG8 : GL_R8; }
GLenum pixelFormat(int channels) { return channels == 2 ? GL_RG : GL_RED; }

// The stride must cover a row and be a whole number of texels, because it reaches GL as a row
// length counted in texels. Each side is capped at 16384.
bool usable(int width, int height, int stride, int channels, const void* data) {
    return data && width > 0 && height > 0 && (channels == 1 || channels == 2) && stride >= width * channels &&
           stride % channels == 0 && width <= 16384 && height <= 16384;
}

// Makes the runner's context current on this thread for one call and releases it after, so the
// next caller (under the GPU lock) may be another thread.
class Current {
public:
    // Callers must check ok(): when binding fails nothing is current, yet the destructor still
    // unbinds.
    Current(EGLDisplay display, EGLContext context) : display_(display) {
        ok_ = eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE;
    }
    ~Current() { eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }
    Current(const Current&) = delete;
    Current& operator=(const Current&) = delete;
    bool ok() const { return ok_; }

private:
    EGLDisplay display_;
    bool ok_ = false;
};

// Mesa's surfaceless platform needs no display server; other drivers get the default display.
EGLDisplay openDisplay() {
    // Querying EGL_NO_DISPLAY lists client extensions. The call can return null, so an empty list
    // stands in.
    const char* extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    const std::string_view list = extensions ? extensions : "";
    if (list.find("EGL_MESA_platform_surfaceless") != std::string_view::npos) {
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay) {
            EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
            EGLint major = 0, minor = 0;
            // A surfaceless display that fails to initialise falls through to the default display
            // rather than failing outright.
            if (display != EGL_NO_DISPLAY && eglInitialize(display, &major, &minor)) return display;
        }
    }
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    EGLint major = 0, minor = 0;
    if (display != EGL_NO_DISPLAY && eglInitialize(display, &major, &minor)) return display;
    return EGL_NO_DISPLAY;
}

// Why the shared runner could not be made, written once while it is made.
std::string& unavailable() {
    // Stays empty when the runner is made.
    static std::string why;
    return why;
}

}  // namespace

struct ComputeRunner::Context {
    struct Texture {
        GLuint name = 0;
        int width = 0, height = 0, channels = 0;
    };
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    std::vector<GLuint> programs;
    std::vector<Texture> inputs, outputs;

    // GL objects can be deleted only while their context is current; if binding fails, they go
    // with the context itself. Current is scoped so that it unbinds before eglDestroyContext.
    ~Context() {
        if (context != EGL_NO_CONTEXT) {
            {
                Current current(display, context);
                if (current.ok()) {
                    for (GLuint program : programs) glDeleteProgram(program);
                    for (auto* list : {&inputs, &outputs})
                        for (auto& texture : *list) glDeleteTextures(1, &texture.name);
                }
            }
            eglDestroyContext(display, context);
        }
        // The display stays initialised: EGL counts it per process, and other users may share it.
    }

    // A texture of this size and format in slot `index` of the list, made anew when it differs.
    GLuint texture(std::vector<Texture>& list, size_t index, int width, int height, int channels) {
        // Slots grow on demand. A 1920x1080 one-channel slot asked for again at 1920x1080 returns
        // the same texture; asked for at 1280x720, it is deleted and made again.
        if (list.size() <= index) list.resize(index + 1);
        Texture& entry = list[index];
        if (entry.name && entry.width == width && entry.height == height && entry.channels == channels) return entry.name;
        if (entry.name) glDeleteTextures(1, &entry.name);
        entry = Texture{};
        glGenTextures(1, &entry.name);
        glBindTexture(GL_TEXTURE_2D, entry.name);
        // Immutable storage with a single level: only level 0 is ever bound or read.
        glTexStorage2D(GL_TEXTURE_2D, 1, internalFormat(channels), width, height);
        entry.width = width;
        entry.height = height;
        entry.channels = channels;
        return entry.name;
    }
};

std::mutex& ComputeRunner::gpuLock() {
    static std::mutex lock;
    return lock;
}

ComputeRunner* ComputeRunner::shared() {
    // Never destroyed: queues of the deinterlacers may still run at exit. At exit the GPU lock is
    // taken for good before the GL driver's own exit handlers run (registered while the context
    // is made, so ours comes after them and runs first), so no pass or compile can run into
    // their teardown.
    static ComputeRunner* const runner = [] {
        // The lock is held while the context is made, so no compile or run can race its creation.
        std::lock_guard guard(gpuLock());
        ComputeRunner* made = make(unavailable()).release();
        // Only a runner that was made takes the lock at exit. Any thread reaching gpuLock after
        // that blocks instead of touching the driver.
        if (made) std::atexit([] { gpuLock().lock(); });
        return made;
    }();
    return runner;
}

const std::string& ComputeRunner::unavailableReason() {
    // Forces the single attempt to make the runner, so the reason is final when it is read.
    shared();
    return unavailable();
}

std::unique_ptr<ComputeRunner> ComputeRunner::make(std::string& why) {
    // Each failure records the pending EGL error as four hex digits. Returning early destroys the
    // Context, and with it any EGL context already created.
    auto failed = [&why](std::string_view step) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%04X", unsigned(eglGetError()));
        why = std::string(step) + " failed (EGL error " + code + ")";
        return nullptr;
    };
    auto context = std::make_unique<Context>();
    context->display = openDisplay();
    if (context->display == EGL_NO_DISPLAY) return failed("opening an EGL display");
    if (!eglBindAPI(EGL_OPENGL_API)) return failed("eglBindAPI(EGL_OPENGL_API)");
    // OpenGL 4.3 is the first core version with compute shaders.
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 3,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    // EGL_NO_CONFIG_KHR gives a context without a config. Such a context can only be bound without
    // a surface, which is how Current binds it.
    context->context = eglCreateContext(context->display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context->context == EGL_NO_CONTEXT) return failed("eglCreateContext for OpenGL 4.3 core");
    std::unique_ptr<ComputeRunner> runner(new ComputeRunner());
    {
        Current current(context->display, context->context);
        if (!current.ok()) return failed("eglMakeCurrent");
        GLint major = 0, minor = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        glGetIntegerv(GL_MINOR_VERSION, &minor);
        // Versions compare as major*10+minor: 4.6 gives 46 and passes, 3.3 gives 33 and fails.
        // This check sets no EGL error, so the reason is written directly.
        if (major * 10 + minor < 43) {
            why = "the context is OpenGL " + std::to_string(major) + "." + std::to_string(minor);
            return nullptr;
        }
        const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        runner->renderer_ = name ? name : "";
    }
    // Only now does the runner own the context; on any earlier return the Context destructor tears
    // it down.
    runner->context_ = std::move(context);
    return runner;
}

ComputeRunner::~ComputeRunner() = default;

std::optional<ProgramId> ComputeRunner::compile(std::string_view glsl, std::string* log) {
    Current current(context_->display, context_->context);
    if (!current.ok()) return std::nullopt;
    // At least one byte is allocated, so a zero log length still gives a valid buffer. Assigning
    // from c_str() drops the trailing NUL that GL writes.
    auto report = [log](auto getLength, auto getLog, GLuint object) {
        if (!log) return;
        GLint length = 0;
        getLength(object, GL_INFO_LOG_LENGTH, &length);
        std::string text(size_t(std::max(length, 1)), '\0');
        getLog(object, GLsizei(text.size()), nullptr, text.data());
        *log = text.c_str();
    };
    const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
    const GLchar* source = glsl.data();
    const GLint length = GLint(glsl.size());
    glShaderSource(shader, 1, &source, &length);
    glCompileShader(shader);
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled != GL_TRUE) {
        report(glGetShaderiv, glGetShaderInfoLog, shader);
        glDeleteShader(shader);
        return std::nullopt;
    }
    const GLuint program = glCreateProgram();
    glAttachShader(program, shader);
    glLinkProgram(program);
    // Deleting the shader after linking only flags it; the program keeps it until the program
    // itself is deleted.
    glDeleteShader(shader);
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        report(glGetProgramiv, glGetProgramInfoLog, program);
        glDeleteProgram(program);
        return std::nullopt;
    }
    context_->programs.push_back(program);
    // Ids are one-based positions in programs, so the first kernel gets 1 and 0 is never valid.
    // Programs are only removed when the Context goes.
    return ProgramId(context_->programs.size());
}

MediaStatus ComputeRunner::run(std::span<const Dispatch> dispatches) {
    for (const auto& dispatch : dispatches) {
        // The whole batch is checked before the context is bound, so a bad batch does no GPU work.
        if (dispatch.program < 1 || dispatch.program > context_->programs.size())
            return MediaError{-1, "unknown program"};
        const auto& out = dispatch.output;
        if (!usable(out.width, out.height, out.stride, out.channels, out.data)) return MediaError{-1, "unusable output"};
        for (const auto& in : dispatch.inputs)
            if (!usable(in.width, in.height, in.stride, in.channels, in.data)) return MediaError{-1, "unusable input"};
    }
    Current current(context_->display, context_->context);
    if (!current.ok()) return MediaError{-1, "context lost"};
    // Clears every error flag left by earlier calls, so the final glGetError reports only this
    // batch.
    while (glGetError() != GL_NO_ERROR) {
    }
    // Rows are packed tightly; the row length set per plane below carries the stride.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);

    // Each distinct input plane goes up once, however many dispatches read it.
    std::map<std::pair<const uint8_t*, int>, GLuint> uploaded;
    std::vector<GLuint> outputs;
    // Inputs are keyed by pointer and channel count, so the same bytes read as R8 and as RG8
    // become two textures. The slot index is the map's size, so input slots fill 0, 1, 2 in
    // first-seen order.
    for (const auto& dispatch : dispatches) {
        for (const auto& in : dispatch.inputs) {
            const auto key = std::make_pair(in.data, in.channels);
            if (uploaded.contains(key)) continue;
            const GLuint name = context_->texture(context_->inputs, uploaded.size(), in.width, in.height, in.channels);
            glBindTexture(GL_TEXTURE_2D, name);
            // Row length is counted in texels: a 2-channel plane with a 4096-byte stride gives
            // 2048.
            glPixelStorei(GL_UNPACK_ROW_LENGTH, in.stride / in.channels);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, in.width, in.height, pixelFormat(in.channels), GL_UNSIGNED_BYTE,
                            in.data);
            uploaded.emplace(key, name);
        }
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    for (const auto& dispatch : dispatches) {
        const auto& out = dispatch.output;
        // Each dispatch takes its own output slot in order, so outputs[i] always matches
        // dispatches[i] at read-back.
        const GLuint target = context_->texture(context_->outputs, outputs.size(), out.width, out.height, out.channels);
        outputs.push_back(target);
        glUseProgram(context_->programs[dispatch.program - 1]);
        GLuint unit = 0;
        // Inputs take image units in the order the dispatch lists them, and the output takes the
        // next unit. For example, two inputs use units 0 and 1, and the output uses unit 2.
        for (const auto& in : dispatch.inputs)
            glBindImageTexture(unit++, uploaded.at({in.data, in.channels}), 0, GL_FALSE, 0, GL_READ_ONLY,
                               internalFormat(in.channels));
        glBindImageTexture(unit, target, 0, GL_FALSE, 0, GL_WRITE_ONLY, internalFormat(out.channels));
        // glUniform1i applies to the program bound by glUseProgram just above.
        for (size_t i = 0; i < dispatch.uniforms.size(); ++i) glUniform1i(GLint(i), dispatch.uniforms[i]);
        // Group counts round up so the edge is covered: 1920x1080 gives 120 x 68 groups, whose
        // last row reaches 1088, past the 1080 edge.
        glDispatchCompute(GLuint((out.width + kGroupSize - 1) / kGroupSize),
                          GLuint((out.height + kGroupSize - 1) / kGroupSize), 1);
    }
    // Makes image stores visible both to glGetTexImage (texture update) and to later image loads.
    glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    if (!fence) return MediaError{-1, "no fence"};
    // The flush bit submits the queued commands, so the wait is not left on work that was never
    // sent. The fence is deleted before the result is checked, so a timeout or a wait failure does
    // not leak it.
    const GLenum waited = glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, kFenceTimeoutNs);
    glDeleteSync(fence);
    if (waited != GL_ALREADY_SIGNALED && waited != GL_CONDITION_SATISFIED) return MediaError{-1, "GPU work did not finish"};
    for (size_t i = 0; i < dispatches.size(); ++i) {
        const auto& out = dispatches[i].output;
        glBindTexture(GL_TEXTURE_2D, outputs[i]);
        glPixelStorei(GL_PACK_ROW_LENGTH, out.stride / out.channels);
        // Each output is written straight into the caller's memory, its stride set as the pack row
        // length.
        glGetTexImage(GL_TEXTURE_2D, 0, pixelFormat(out.channels), GL_UNSIGNED_BYTE, out.data);
    }
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glUseProgram(0);
    // Any GL error raised in the batch, uploads included, fails the run, even though the outputs
    // have already been written by then.
    if (const GLenum error = glGetError(); error != GL_NO_ERROR)
        return MediaError{int32_t(error), "GL error " + std::to_string(error)};
    return std::nullopt;
}

}  // namespace ob::plat
