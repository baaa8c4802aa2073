#include "byom/BYOMManager.h"

#include "byom/CastCamDrvInstaller.h"

BYOMManagerParts BYOMManagerParts::production() {
    BYOMManagerParts p;
    p.makeInstaller = [] { return std::make_unique<CastCamDrvInstaller>(); };
    return p;
}
