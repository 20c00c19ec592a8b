// Asks the machine, apart from the product, whether it gives an OpenGL 4.3 core context through
// EGL as the deinterlacer asks for one (Mesa's surfaceless platform where there is one, else the
// default display; no surface). Prints one line: "context<TAB>renderer<TAB>version", or
// "none<TAB>the step that failed".
#define EGL_EGLEXT_PROTOTYPES 1
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Prints the failed step with EGL's last error code, yet returns 0: the probe's answer is the
// printed line, not its exit status.
int none(const std::string& step) {
    std::printf("none\t%s failed (EGL error 0x%04X)\n", step.c_str(), unsigned(eglGetError()));
    return 0;
}

// Yields the display only when it exists and eglInitialize accepts it, else EGL_NO_DISPLAY, so
// main needs one check to fall back.
EGLDisplay initialised(EGLDisplay display) {
    EGLint major = 0, minor = 0;
    return display != EGL_NO_DISPLAY && eglInitialize(display, &major, &minor) ? display : EGL_NO_DISPLAY;
}

}  // namespace

int main() {
    EGLDisplay display = EGL_NO_DISPLAY;
    // Asking with EGL_NO_DISPLAY returns the client extensions; on a null answer the surfaceless
    // platform is skipped and the default display is tried.
    const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (clientExtensions && std::strstr(clientExtensions, "EGL_MESA_platform_surfaceless")) {
        if (auto platformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT")))
            display = initialised(platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr));
    }
    // Reached when there is no surfaceless platform or its display would not initialise.
    if (display == EGL_NO_DISPLAY) display = initialised(eglGetDisplay(EGL_DEFAULT_DISPLAY));
    if (display == EGL_NO_DISPLAY) return none("opening an EGL display");
    // Desktop OpenGL must be bound before creating the context; otherwise the context would be for
    // the default API instead.
    if (!eglBindAPI(EGL_OPENGL_API)) return none("eglBindAPI(EGL_OPENGL_API)");
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 3,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    // No config here and no surface when making it current, so no window or pbuffer is involved.
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) return none("eglCreateContext for OpenGL 4.3 core");
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) return none("eglMakeCurrent");
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    // Versions compare as one number: 4.3 gives 43 and passes, 4.2 gives 42 and 3.3 gives 33,
    // which both fail.
    if (major * 10 + minor < 43) {
        std::printf("none\tthe context is OpenGL %d.%d (%s)\n", major, minor, version ? version : "");
        return 0;
    }
    std::printf("context\t%s\t%s\n", renderer ? renderer : "", version ? version : "");
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, context);
    eglTerminate(display);
    return 0;
}
