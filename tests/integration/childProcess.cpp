/*
 * Forks and execs a program with its two output streams on pipes, so that one test thread can
 * follow it. The constructor starts a reader thread, which appends to the two texts under the
 * mutex and notifies the condition variable. The waiting methods sleep on that variable or poll
 * the process with waitpid. A reaped status is kept, since a pid can be waited for just once, and
 * the destructor decides by it whether to kill.
 */
#include "childProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace quarn::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    int outPipe[2], errPipe[2];
    // O_CLOEXEC drops these descriptors at exec, while the dup2 copies on 1 and 2 lack the flag
    // and stay open.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Built before the fork because the child may not allocate. argv points into these strings, so
    // argvText must not change after the loop.
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argvText.size() + 1);
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // In the child only async-signal-safe calls until exec. The signal mask of the test
        // thread is inherited; clear it so the program starts as from a shell.
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execv(program.c_str(), argv.data());
        // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent.
        _exit(127);
    }
    // With a write end left open here, the reader would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    reader = std::thread([this, o = outPipe[0], e = errPipe[0]] { readAll(o, e); });
}

ChildProcess::~ChildProcess() {
    // A set status means the pid is already reaped and could belong to another process by now.
    if (!status) {
        kill(pid, SIGKILL);
        int raw;
        waitpid(pid, &raw, 0);
    }
    reader.join();
}

void ChildProcess::readAll(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe drops out of the set.
                fds[i].fd = -1;
                --open;
                continue;
            }
            std::lock_guard<std::mutex> guard(mutex);
            (i == 0 ? outText : errText).append(buffer, static_cast<std::size_t>(n));
            changed.notify_all();
        }
    }
    std::lock_guard<std::mutex> guard(mutex);
    closed = true;
    changed.notify_all();
}

std::vector<std::string> ChildProcess::outLines() const {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::string> lines;
    std::size_t begin = 0;
    // Text after the last line end is left out: "a\nb" gives just "a".
    for (std::size_t end; (end = outText.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(outText.substr(begin, end - begin));
    return lines;
}

std::string ChildProcess::out() const {
    std::lock_guard<std::mutex> guard(mutex);
    return outText;
}

std::string ChildProcess::err() const {
    std::lock_guard<std::mutex> guard(mutex);
    return errText;
}

bool ChildProcess::waitForOutput(const std::function<bool(const std::vector<std::string>&)>& done,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done(outLines())) return true;
        std::unique_lock<std::mutex> lock(mutex);
        // No more output can come, so one last look decides without waiting for the deadline.
        if (closed) {
            lock.unlock();
            return done(outLines());
        }
        if (changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            return done(outLines());
        }
    }
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    if (status) return status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t got = waitpid(pid, &raw, WNOHANG);
        if (got == pid) {
            // A child ended by SIGTERM (15) gives 143.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            // The pipes close when the child (and anything it left) is gone.
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_until(lock, deadline + std::chrono::seconds(5), [this] { return closed; });
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::sendSignal(int signal) { kill(pid, signal); }

}  // namespace quarn::test
