#pragma once

// The system permissions the application relies on, and the settings panes that grant them.
//
// Linux (X11) gates neither listening to input events nor reading the screen, so those checks
// answer granted; it has no privacy settings panes, so only the on-screen keyboard settings can
// be opened, and only where the desktop offers a settings tool for them.
class PermissionUtils {
public:
    PermissionUtils() = delete;

    static bool isHidPermissionGranted();
    static bool canRecordScreen();
    static bool isScreenRecordingGranted();
    // Whether the screen-recording permission is given in the system's own dialog, which
    // openScreenRecording brings up (the desktop portal's).
    static bool screenRecordingPromptFollows();

    static void openInputMonitoring();
    static void openScreenRecording();
    static void openSecurityGeneral();
    static void openKeyBoardSetting();
};
