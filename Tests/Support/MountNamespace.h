#pragma once
// A test body that mounts file systems of its own: the test runs again in a child process with a
// private mount namespace ("/" made private, so nothing it mounts is seen outside), and the
// parent takes the child's outcome. The child is the same test executable run for this one test
// only; the namespace is made between fork and exec, so no thread of the parent is carried over.
//
//     TEST(Suite, Name)
//     {
//         ZR_IN_PRIVATE_MOUNT_NAMESPACE();
//         ... mount, run, check ...
//     }
//
// Skipped, with the reason, where the process is not root or the namespace is refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zr_mount_namespace {

constexpr const char* kChildVariable = "ZR_PRIVATE_MOUNT_NAMESPACE";
constexpr int kRefused = 77;

enum class eOutcome { kInChild, kPassed, kFailed, kSkipped };

struct sOutcome {
    eOutcome fOutcome = eOutcome::kFailed;
    std::string fWhy;
};

inline sOutcome RunInChild()
{
    sOutcome outcome;
    if (const char* inside = std::getenv(kChildVariable); inside && std::strcmp(inside, "1") == 0) {
        outcome.fOutcome = eOutcome::kInChild;
        return outcome;
    }
    if (geteuid() != 0) {
        outcome.fOutcome = eOutcome::kSkipped;
        outcome.fWhy = "a private mount namespace needs root";
        return outcome;
    }
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char executable[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0) {
        outcome.fWhy = "the test executable cannot be found";
        return outcome;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Only what may be called between fork and exec.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(kRefused);
        setenv(kChildVariable, "1", 1);
        char* const arguments[] = {executable, const_cast<char*>(filter.c_str()), nullptr};
        execv(executable, arguments);
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        outcome.fWhy = std::string("the child did not run: ") + std::strerror(errno);
        return outcome;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kRefused) {
        outcome.fOutcome = eOutcome::kSkipped;
        outcome.fWhy = "this machine refuses a private mount namespace";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        outcome.fOutcome = eOutcome::kPassed;
    } else {
        outcome.fWhy = "the test failed in its mount namespace (its output is above), status " + std::to_string(status);
    }
    return outcome;
}

}   // namespace zr_mount_namespace

// In the parent: runs the child and ends the test with its outcome. In the child: goes on.
#define ZR_IN_PRIVATE_MOUNT_NAMESPACE()                                                                                \
    do {                                                                                                               \
        const zr_mount_namespace::sOutcome zrOutcome = zr_mount_namespace::RunInChild();                               \
        if (zrOutcome.fOutcome == zr_mount_namespace::eOutcome::kSkipped)                                              \
            GTEST_SKIP() << zrOutcome.fWhy;                                                                            \
        if (zrOutcome.fOutcome == zr_mount_namespace::eOutcome::kPassed)                                               \
            return;                                                                                                    \
        if (zrOutcome.fOutcome == zr_mount_namespace::eOutcome::kFailed)                                               \
            FAIL() << zrOutcome.fWhy;                                                                                  \
    } while (false)
