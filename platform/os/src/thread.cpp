#include "quarn/os/thread.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>
#include <typeinfo>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARN_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUARN_SANITIZED_BUILD 1
#endif
#endif

namespace quarn {

quarnThreadRunable::~quarnThreadRunable() = default;

void quarnThreadRunable::show(unsigned int level) const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string line = "runnable ";
    line += status == 0 && readable ? readable : mangled;
    std::free(readable);
    if (level > 0) {
        char address[32];
        std::snprintf(address, sizeof address, " at %p", static_cast<const void*>(this));
        line += address;
    }
    line += '\n';
    std::cout << line << std::flush;
}

unsigned int quarnThreadGetStackSize(quarnThreadStackSizeClass sizeClass) {
    constexpr unsigned int mebibyte = 1024u * 1024u;
#ifdef QUARN_SANITIZED_BUILD
    // Instrumented code keeps much larger frames (and the address sanitizer moves locals to
    // its own stacks only in part), so every class gets four times the room.
    constexpr unsigned int factor = 4;
#else
    constexpr unsigned int factor = 1;
#endif
    switch (sizeClass) {
        case quarnThreadStackSmall:
            return 1 * mebibyte * factor;
        case quarnThreadStackMedium:
            return 2 * mebibyte * factor;
        case quarnThreadStackBig:
            break;
    }
    return 8 * mebibyte * factor;
}

unsigned int quarnThreadGetStackSize(int sizeClass) {
    switch (sizeClass) {
        case 0:
            return quarnThreadGetStackSize(quarnThreadStackSmall);
        case 1:
            return quarnThreadGetStackSize(quarnThreadStackMedium);
        default:
            return quarnThreadGetStackSize(quarnThreadStackBig);
    }
}

void quarnThreadSleep(double seconds) {
    if (!(seconds > 0)) return;  // also NaN
    // Longer than a century is as good as forever, and keeps the conversion in range.
    if (seconds > 3.2e9) seconds = 3.2e9;
    double whole = 0;
    const double fraction = std::modf(seconds, &whole);
    struct timespec wanted {};
    wanted.tv_sec = static_cast<time_t>(whole);
    wanted.tv_nsec = static_cast<long>(fraction * 1e9);
    if (wanted.tv_nsec > 999999999) wanted.tv_nsec = 999999999;
    struct timespec left {};
    while (::nanosleep(&wanted, &left) != 0 && errno == EINTR) wanted = left;
}

namespace {

// What the new thread needs; shared with it so that a thread whose object was deleted on the
// thread itself (detached) still finds its name.
struct ThreadStart {
    quarnThreadRunable* runable;
    std::string name;
};

void reportException(const std::string& name, const char* what) {
    std::string line = "thread \"" + name + "\" ended by an exception: " + what + "\n";
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}

extern "C" void* quarnThreadEntry(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    // The kernel keeps 15 characters and a terminating zero.
    const std::string shortName = start->name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), shortName.c_str());
    try {
        start->runable->run();
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind on
    } catch (const std::exception& e) {
        reportException(start->name, e.what());
    } catch (...) {
        reportException(start->name, "unknown exception");
    }
    return nullptr;
}

// Real-time scheduling only on request: a busy writer at a real-time priority would starve
// everything else on the machine.
bool realtimeRequested() {
    const char* value = std::getenv("QUARN_THREAD_REALTIME");
    return value && std::strcmp(value, "1") == 0;
}

}  // namespace

struct quarnThread::Impl {
    quarnThreadRunable& runable;
    const std::string name;
    const unsigned int stackSize;
    const unsigned int priority;
    std::mutex mutex;  // serialises start, exitWait and the destructor
    std::atomic<bool> started{false};
    bool joined = false;  // guarded by mutex
    pthread_t thread{};   // written once under mutex before started is set

    Impl(quarnThreadRunable& runable, const std::string& name, unsigned int stackSize,
         unsigned int priority)
        : runable(runable), name(name), stackSize(stackSize), priority(priority) {}

    // 0 or the error number of pthread_create.
    int create(bool realtime) {
        pthread_attr_t attr;
        if (const int rc = ::pthread_attr_init(&attr)) return rc;
        std::size_t bytes = stackSize;
        const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);  // a long in newer glibc
        if (bytes < minimum) bytes = minimum;
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0)
            bytes = (bytes + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) *
                    static_cast<std::size_t>(page);
        ::pthread_attr_setstacksize(&attr, bytes);
        if (realtime) {
            const int lowest = ::sched_get_priority_min(SCHED_FIFO);
            const int highest = ::sched_get_priority_max(SCHED_FIFO);
            struct sched_param param {};
            const unsigned int p = priority > 99 ? 99 : priority;
            param.sched_priority = lowest + static_cast<int>(p) * (highest - lowest) / 99;
            ::pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
            ::pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
            ::pthread_attr_setschedparam(&attr, &param);
        }
        auto* start = new ThreadStart{&runable, name};
        const int rc = ::pthread_create(&thread, &attr, quarnThreadEntry, start);
        ::pthread_attr_destroy(&attr);
        if (rc != 0) delete start;
        return rc;
    }
};

quarnThread::quarnThread(quarnThreadRunable& runable, const std::string& name,
                         unsigned int stackSize, unsigned int priority)
    : impl(std::make_unique<Impl>(runable, name, stackSize, priority)) {}

quarnThread::~quarnThread() {
    std::lock_guard<std::mutex> guard(impl->mutex);
    if (!impl->started.load() || impl->joined) return;
    if (::pthread_equal(impl->thread, ::pthread_self()))
        ::pthread_detach(impl->thread);  // deleted by its own thread: it ends on its own
    else
        ::pthread_join(impl->thread, nullptr);
    impl->joined = true;
}

void quarnThread::start() {
    std::lock_guard<std::mutex> guard(impl->mutex);
    if (impl->started.load()) return;
    // A refused real-time request (no permission) falls back to normal scheduling silently.
    int rc = realtimeRequested() ? impl->create(true) : -1;
    if (rc != 0) rc = impl->create(false);
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(),
                                "cannot start thread \"" + impl->name + "\"");
    impl->started.store(true);
}

void quarnThread::exitWait() {
    // On the thread itself: return before the mutex, which the owner may be holding while it
    // joins this very thread (waiting for it here would never end). `thread` is written
    // before `started` is set and never again.
    if (impl->started.load() && ::pthread_equal(impl->thread, ::pthread_self())) return;
    std::lock_guard<std::mutex> guard(impl->mutex);
    if (!impl->started.load() || impl->joined) return;
    if (::pthread_equal(impl->thread, ::pthread_self())) return;  // would wait for itself
    ::pthread_join(impl->thread, nullptr);
    impl->joined = true;
}

const std::string& quarnThread::getName() const { return impl->name; }
unsigned int quarnThread::getPriority() const { return impl->priority; }
unsigned int quarnThread::getStackSize() const { return impl->stackSize; }
bool quarnThread::isStarted() const { return impl->started.load(); }

}  // namespace quarn
