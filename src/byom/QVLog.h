#pragma once

// A small thread-safe file logger for the camera-and-microphone code: "byom.log" in the
// application's cache folder, every line echoed to standard output. One instance is made at
// start-up (QVLog::createShared) and kept for the process's life; making it creates the cache
// folder (mode 0700) and an empty log file when they are missing. The file rolls over to
// "byom.log.1" at 10 MiB. Any thread.

#include <QString>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

class QVLog final {
public:
    static constexpr long kRotateBytes = 0xa00000;
    static constexpr size_t kMaxLineBytes = 4096;

    // folder: where byom.log lives (the cache folder by default). Only that folder is created,
    // never its parent: without the parent the file stays closed and lines go to standard output.
    explicit QVLog(const QString& folder = QString());
    ~QVLog();
    QVLog(const QVLog&) = delete;
    QVLog& operator=(const QVLog&) = delete;

    // Write when the threshold is at most 1, 2, 4, 8 and 15. tag may be null.
    virtual void logLevel1(const char* file, int line, const char* function, const char* tag, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    virtual void logLevel2(const char* file, int line, const char* function, const char* tag, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    virtual void logLevel3(const char* file, int line, const char* function, const char* tag, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    virtual void logLevel4(const char* file, int line, const char* function, const char* tag, const char* format, ...)
        __attribute__((format(printf, 6, 7)));
    virtual void logLevel5(const char* file, int line, const char* function, const char* tag, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

    void setThreshold(int threshold);

    const std::string& path() const { return path_; }
    const std::string& rotatedPath() const { return rotatedPath_; }
    bool isFileOpen() const;

    // The process-wide logger: made by createShared (once; later calls keep the first), null before.
    static void createShared();
    static QVLog* shared();

private:
    void enable(const QString& folder);
    void write(int limit, const char* file, int line, const char* function, const char* tag, const char* format,
               va_list values);

    int threshold_ = 0;
    int processId_ = 0;
    bool showFile_ = false;
    bool showLine_ = false;
    bool showFunction_ = false;
    bool enabled_ = true;
    std::string path_;
    std::string rotatedPath_;
    std::FILE* file_ = nullptr;
    mutable std::mutex lock_;
};
