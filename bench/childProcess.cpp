/*
 * Starts a program through fork and execv with its output on two pipes, gathers that output on a
 * reader thread, and takes CPU and memory figures from /proc. The constructor hands the read ends
 * to read(), which owns and closes them and fills the collected text under the mutex that the
 * query methods also take. `child` and `status` lie outside that mutex: a negative `status` means
 * not yet reaped, which signal() and stop() rely on. The destructor stops the child before
 * joining, because the reader leaves only when both pipes end. The two /proc functions need just a
 * pid.
 */
#include "childProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quarn::bench {

namespace {

// The -1 makes a second call harmless and takes the descriptor out of poll, which skips negative
// entries.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reaps `pid` if it has ended: true with `status` set (exit status, or 128 + signal).
bool reaped(pid_t pid, int options, int& status) {
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &raw, options);
    } while (got < 0 && errno == EINTR);
    // With WNOHANG a child still running gives 0, so `status` stays untouched. An exit with 3
    // gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
    if (got != pid) return false;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    // O_CLOEXEC closes the original pipe ends at execv; the copies made by dup2 lack the flag and
    // stay open as the program's standard output and error.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw std::system_error(error, std::generic_category(), "pipe");
    }
    // Everything the child needs is made before the fork: after it, only calls that are safe
    // in a child of a threaded process.
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // These pointers reach into `words`, which must stay unchanged until execv has used them.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Read before the fork so that the child can compare it with getppid() once its death signal
    // is armed: a parent that ended before that point would not trigger the signal.
    const pid_t parent = ::getpid();

    child = ::fork();
    if (child < 0) {
        const int error = errno;
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (child == 0) {
        // Ends with the benchmark, also when the benchmark is killed; if it already has, at once.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(126);
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // A child inherits the signal mask of the thread that forks; it gets none blocked.
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        ::execv(program.c_str(), argv.data());
        const char text[] = "cannot execute the program\n";
        ssize_t ignored = ::write(STDERR_FILENO, text, sizeof text - 1);
        (void)ignored;
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends have to be closed as above, or the reader would never see the end of
    // either pipe.
    reader = std::thread([this, outFd = out[0], errFd = err[0]] { read(outFd, errFd); });
}

ChildProcess::~ChildProcess() {
    stop(std::chrono::milliseconds(0));
    if (reader.joinable()) reader.join();
}

void ChildProcess::read(int outFd, int errFd) {
    char buffer[65536];
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? outFd : errFd;
            // POLLHUP counts here as well as POLLIN: reading goes on until read gives 0, so bytes
            // left in the pipe are not lost.
            if (fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                closeFd(fd);
                continue;
            }
            // Taken before the lock, so that waiting for the mutex does not delay the stamp. Lines
            // completed by one read share it.
            const auto now = Clock::now();
            lumet::Lock guard(mutex);
            if (i == 1) {
                errText.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            // With "ab" held over and "c\nd" read, the line "abc" is stored and "d" stays for the
            // next read. Text without a final line end never becomes a line.
            partial.append(buffer, static_cast<std::size_t>(got));
            std::size_t begin = 0;
            for (std::size_t end; (end = partial.find('\n', begin)) != std::string::npos;
                 begin = end + 1)
                outLines.push_back({now, partial.substr(begin, end - begin)});
            partial.erase(0, begin);
            changed.notify_all();
        }
    }
    closeFd(outFd);
    closeFd(errFd);
    lumet::Lock guard(mutex);
    ended = true;
    changed.notify_all();
}

std::vector<ChildProcess::Line> ChildProcess::lines() const {
    lumet::Lock guard(mutex);
    return outLines;
}

std::string ChildProcess::errorText() const {
    lumet::Lock guard(mutex);
    return errText;
}

bool ChildProcess::waitForLines(const std::function<bool(const std::vector<Line>&)>& done,
                                Clock::time_point deadline) const {
    lumet::Lock guard(mutex);
    for (;;) {
        // `done` runs with the mutex held, so the reader cannot add lines meanwhile; keep it
        // short.
        if (done(outLines)) return true;
        if (ended || !guard.waitUntil(changed, deadline)) return done(outLines);
    }
}

void ChildProcess::signal(int number) {
    // Until it is reaped, the child keeps its pid; afterwards the number may belong to another
    // process.
    if (child > 0 && status < 0) ::kill(child, number);
}

int ChildProcess::stop(Clock::duration grace) {
    if (child <= 0 || status >= 0) return status;
    if (reaped(child, WNOHANG, status)) return status;
    ::kill(child, SIGCONT);
    ::kill(child, SIGTERM);
    const auto deadline = Clock::now() + grace;
    // Polled: a child's end is not something a thread can wait for with a deadline otherwise.
    while (Clock::now() < deadline) {
        if (reaped(child, WNOHANG, status)) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Catches an end during the last sleep, and is the last check before SIGKILL when `grace` is
    // zero.
    if (reaped(child, WNOHANG, status)) return status;
    ::kill(child, SIGKILL);
    reaped(child, 0, status);
    return status;
}

double processCpuSeconds(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR* tasks = ::opendir((base + "/task").c_str())) {
        double nanoseconds = 0;
        bool any = false;
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream schedstat(base + "/task/" + entry->d_name + "/schedstat");
            double onCpu = 0;
            if (schedstat >> onCpu) {
                nanoseconds += onCpu;
                any = true;
            }
        }
        ::closedir(tasks);
        if (any) return nanoseconds * 1e-9;
    }
    // Fields 14 and 15 of stat, after the command in parentheses (which may hold blanks).
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The last parenthesis is sought because the command may itself contain one. Skipping ") "
    // puts the text at field 3, where the loop starts counting.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stod(field);
        if (i == 15) system = std::stod(field);
    }
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double processPeakMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            double kib = -1;
            status >> kib;
            return kib >= 0 ? kib / 1024.0 : -1;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

}  // namespace quarn::bench
