#pragma once

#include <QString>

// What OpenGL a window of this process would draw with, told without loading OpenGL: once
// loaded, a software renderer keeps its whole stack (about 90 MiB) and a thread per core for the
// rest of the run, however briefly it was used.
enum class OpenGLRenderer {
    None,      // no window system with OpenGL (offscreen)
    Software,  // only a renderer on the CPU (no GPU this process may use, or software forced)
    Hardware,  // a GPU the window system can render with
};

// What the rule looks at.
struct OpenGLFacts {
    QString platformName;            // the Qt platform: "xcb", "wayland", "offscreen", ...
    bool softwareForced = false;     // LIBGL_ALWAYS_SOFTWARE
    bool gpuDeviceOpenable = false;  // a DRM render or card node this process may open
    bool nvidiaDeviceOpenable = false;
    bool x11DirectRendering = false;  // the X server offers DRI3 or DRI2
};

// The rule: a GPU is used only through a device node this process may open, and on X11 only
// where the server takes direct rendering (Xvfb does not); NVIDIA's own stack needs neither DRI
// extension. Anything else draws on the CPU.
OpenGLRenderer judgeOpenGLRenderer(const OpenGLFacts& facts);

// The facts of this process: its Qt platform, its environment, /dev, and the X server.
OpenGLFacts gatherOpenGLFacts();

// The process's answer, gathered once (after the application object exists).
OpenGLRenderer openGLRenderer();
