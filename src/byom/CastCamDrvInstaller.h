#pragma once

// The virtual camera's driver: whether it is there, and getting it there. The manager makes one
// installer at launch and asks it before it sets up the camera feed.
class CastCamDrvInstaller {
public:
    virtual ~CastCamDrvInstaller() = default;
    virtual bool isCamDrvInstalled() { return false; }
    virtual void installCamDrv() {}
    virtual void uninstallCamDrv() {}
};
