#pragma once

#include <QString>

// Zips a folder into one archive file.
namespace ZipArchive {

// Writes an archive at archivePath holding the contents of folder, recursively, under names
// relative to folder. Symbolic links are neither followed nor stored, and the archive never
// holds itself (it may lie inside the folder). Files are taken at the length they have when
// they are listed, so a log file that grows meanwhile does not spoil the archive.
// False, with the reason in error, when the folder cannot be read or the archive not written.
bool createZipFileAtPath(const QString& archivePath, const QString& folder, QString* error = nullptr);

}  // namespace ZipArchive
