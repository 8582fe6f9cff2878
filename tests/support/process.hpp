#pragma once
// Runs the program as a child process with extra environment, capturing its
// standard output and error.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal
    std::string out;
    std::string err;
};

// Runs to completion (killed after timeout_seconds).
ProcessResult run_process(const std::string& exe, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {}, int timeout_seconds = 60);

// A running child; output goes to files in `log_dir`.
struct Child {
    pid_t pid = -1;
    std::string out_path, err_path;
};
Child start_process(const std::string& exe, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& log_dir);
// Waits for the child (up to timeout_seconds, then kills it) and reads its output.
ProcessResult wait_process(const Child& child, int timeout_seconds = 30);

}  // namespace test_support
