#pragma once
// What opened and closed the files of a folder, as the kernel tells it
// (inotify): a file read back after its writer closed it shows an open after
// its close for writing.
#include <string>
#include <vector>

namespace archive_test {

class FileOpens {
public:
    // Watches the files of `folder` (which exists) from now on.
    explicit FileOpens(const std::string& folder);
    ~FileOpens();
    FileOpens(const FileOpens&) = delete;
    FileOpens& operator=(const FileOpens&) = delete;

    // The events of file `name` so far, in order: "open", "close-write"
    // (its writer's last descriptor closed), "close" (a reader's).
    std::vector<std::string> of(const std::string& name);

private:
    int fd_;
    std::vector<std::pair<std::string, std::string>> seen_;  // file name, event
};

}  // namespace archive_test
