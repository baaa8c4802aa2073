/*
 * Checks the rule that decides between hardware, software and no OpenGL from a handful of facts
 * about the machine. The facts are passed in a plain struct, so no display or GPU is needed.
 */
#include "platform/OpenGLRenderer.h"

#include <gtest/gtest.h>

namespace {

TEST(OpenGLRendererTest, OnlyAGpuTheWindowSystemRendersWithCountsAsHardware) {
    struct Case {
        const char* what;
        const char* platform;
        bool forced, gpu, nvidia, dri;
        OpenGLRenderer expected;
    };
    using R = OpenGLRenderer;
    // Forced software wins over whatever devices exist. On xcb a GPU counts only together with
    // direct rendering, while an NVIDIA device is enough by itself; on Wayland an openable GPU
    // suffices. The last two platforms give None even with a GPU present.
    const Case cases[] = {
        {"Xvfb on a machine without a GPU", "xcb", false, false, false, false, R::Software},
        {"Xvfb on a machine with a GPU: no direct rendering", "xcb", false, true, false, false, R::Software},
        {"an X server with DRI and a GPU", "xcb", false, true, false, true, R::Hardware},
        {"DRI offered but no device this user may open", "xcb", false, false, false, true, R::Software},
        {"NVIDIA's own stack on X", "xcb", false, false, true, false, R::Hardware},
        {"software forced on a GPU desktop", "xcb", true, true, false, true, R::Software},
        {"software forced with NVIDIA", "xcb", true, false, true, false, R::Software},
        {"Wayland with a GPU", "wayland", false, true, false, false, R::Hardware},
        {"Wayland on EGL platform name", "wayland-egl", false, true, false, false, R::Hardware},
        {"Wayland without a GPU", "wayland", false, false, false, false, R::Software},
        {"offscreen", "offscreen", false, true, false, true, R::None},
        {"minimal", "minimal", false, true, true, true, R::None},
    };
    for (const Case& c : cases) {
        OpenGLFacts facts;
        facts.platformName = QString::fromLatin1(c.platform);
        facts.softwareForced = c.forced;
        facts.gpuDeviceOpenable = c.gpu;
        facts.nvidiaDeviceOpenable = c.nvidia;
        facts.x11DirectRendering = c.dri;
        // The label identifies the failing row, as the cases share this line.
        EXPECT_EQ(judgeOpenGLRenderer(facts), c.expected) << c.what;
    }
}

}  // namespace
