#pragma once
// A replacement of files::write_atomic begun ahead of its end, for a writer
// that knows most of the new bytes long before the rest (a registry that only
// grows at its end): the head goes to the temporary and to disk at once, and
// the end later costs only its own bytes. Readers and a crash still see the
// old file or the new one, never a part of either.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/op_result.hpp"

namespace files {

class AheadWrite {
public:
    // Writes `head` to a new temporary beside `path` (the file's permissions,
    // or kNewFileMode for a new file) and forces it to disk.
    AheadWrite(const std::filesystem::path& path, std::string_view head);
    // A write never finished leaves no temporary behind.
    ~AheadWrite();
    AheadWrite(const AheadWrite&) = delete;
    AheadWrite& operator=(const AheadWrite&) = delete;

    // The head is on disk and the write may be finished.
    bool ready() const { return fd_ >= 0; }
    const std::string& message() const { return message_; }
    // Appends `tail`, forces it to disk, renames the temporary over the file
    // and forces the folder to disk, as write_atomic does; once only.
    OpResult finish(std::string_view tail);

private:
    void discard();

    std::filesystem::path path_, tmp_;
    int fd_ = -1;
    std::string message_;
};

}  // namespace files
