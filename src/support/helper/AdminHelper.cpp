#include "AdminHelper.h"

#include "platform/VirtualCameraLabel.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace adminhelper {

namespace {

constexpr const char* kModprobe = "/usr/sbin/modprobe";
constexpr const char* kUnsquashfs = "/usr/bin/unsquashfs";
constexpr const char* kUpdateSuffix = ".squashfs";

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The path with every link resolved; empty when it does not exist.
std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return {};
    return buf;
}

std::optional<Plan> refuse(std::string& error, std::string why) {
    error = std::move(why);
    return std::nullopt;
}

}  // namespace

bool isPlainPathBelow(const std::string& path, const std::string& folder) {
    const auto plain = [](const std::string& p) {
        if (p.size() < 2 || p[0] != '/' || p.back() == '/') return false;
        size_t start = 1;
        while (start <= p.size()) {
            size_t end = p.find('/', start);
            if (end == std::string::npos) end = p.size();
            const std::string part = p.substr(start, end - start);
            if (part.empty() || part == "." || part == "..") return false;
            start = end + 1;
        }
        return true;
    };
    return plain(path) && plain(folder) && path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

std::optional<Plan> planFor(const std::vector<std::string>& words, const Folders& folders, std::string& error) {
    if (words.empty()) return refuse(error, "no verb given");
    const std::string& verb = words[0];
    const std::vector<std::string> args(words.begin() + 1, words.end());

    if (verb == kLoadCameraModuleVerb) {
        if (!args.empty()) return refuse(error, "load-camera-module takes no arguments");
        Plan plan;
        // exclusive_caps=1: browsers and meeting applications list the device only then. The label is
        // how the camera feed finds the device; the quotes keep its spaces in one module option.
        plan.argv = {kModprobe, "v4l2loopback", "devices=1", "exclusive_caps=1",
                     std::string("card_label=\"") + kVirtualCameraLabel + "\""};
        return plan;
    }

    if (verb == kInstallUpdateVerb) {
        if (args.size() != 1) return refuse(error, "install-update takes one update image");
        const std::string& image = args[0];
        if (image.empty() || image[0] != '/') return refuse(error, "the update image path is not absolute");
        if (folders.updateFolder.empty() || folders.installRoot.empty())
            return refuse(error, "the update folders are not known");
        if (!isPlainPathBelow(image, folders.updateFolder))
            return refuse(error, "the update image is not inside " + folders.updateFolder);
        if (!endsWith(image, kUpdateSuffix)) return refuse(error, "the update image is not a .squashfs file");
        // A link anywhere on the way could point outside the folder.
        if (resolved(image) != image) return refuse(error, "the update image does not exist or its path contains a link");
        struct stat st {};
        if (::lstat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return refuse(error, "the update image is not a regular file");
        Plan plan;
        plan.argv = {kUnsquashfs, "-no-xattrs", "-no-progress", "-f", "-d", folders.installRoot, image};
        plan.fileToOpen = image;
        plan.fileArgument = int(plan.argv.size()) - 1;
        return plan;
    }

    return refuse(error, "unknown verb");
}

std::string invokingUserHome(const char* pkexecUid) {
    if (!pkexecUid || !*pkexecUid) return {};
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(pkexecUid, &end, 10);
    if (errno != 0 || *end != '\0' || uid > 0xFFFFFFFEul) return {};
    const passwd* pw = ::getpwuid(uid_t(uid));
    if (!pw || !pw->pw_dir) return {};
    return resolved(pw->pw_dir);
}

int execute(const Plan& plan, std::string& error) {
    std::vector<std::string> argv = plan.argv;
    int fd = -1;
    if (!plan.fileToOpen.empty()) {
        fd = ::open(plan.fileToOpen.c_str(), O_RDONLY | O_NOFOLLOW);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            error = "cannot open " + plan.fileToOpen;
            if (fd >= 0) ::close(fd);
            return kExitFailed;
        }
        argv[size_t(plan.fileArgument)] = "/dev/fd/" + std::to_string(fd);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char lang[] = "LC_ALL=C";
    char* env[] = {path, lang, nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork failed: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return kExitFailed;
    }
    if (pid == 0) {
        ::execve(args[0], args.data(), env);
        _exit(kExitFailed);
    }
    if (fd >= 0) ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = std::string("waitpid failed: ") + std::strerror(errno);
            return kExitFailed;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kExitOk;
    error = argv[0] + (WIFEXITED(status) ? " exited with " + std::to_string(WEXITSTATUS(status)) : std::string(" was killed"));
    return kExitFailed;
}

}  // namespace adminhelper
