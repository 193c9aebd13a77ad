// Lock annotations for clang's thread-safety analysis (-Wthread-safety).
//
// A lock type is marked QUARN_CAPABILITY, its lock and unlock functions QUARN_ACQUIRE and
// QUARN_RELEASE, and a guard that locks for its lifetime QUARN_SCOPED_CAPABILITY. Data marked
// QUARN_GUARDED_BY(m) may then only be touched with m held, and a function marked
// QUARN_REQUIRES(m) only be called with it held: clang reports every place where that does not
// hold as a compile-time warning (an error with the QUARN_THREAD_SAFETY build option).
// Other compilers see nothing: every macro expands to nothing there.
#pragma once

#if defined(__clang__)
#define QUARN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARN_THREAD_ANNOTATION(x)
#endif

// A lock type; `name` appears in the analysis's messages ("mutex").
#define QUARN_CAPABILITY(name) QUARN_THREAD_ANNOTATION(capability(name))
// A guard type that holds a capability from its construction to its destruction.
#define QUARN_SCOPED_CAPABILITY QUARN_THREAD_ANNOTATION(scoped_lockable)
// Data that may only be read or written with the capability held.
#define QUARN_GUARDED_BY(x) QUARN_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee may only be used with the capability held.
#define QUARN_PT_GUARDED_BY(x) QUARN_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this capability is taken after (or before) the ones named.
#define QUARN_ACQUIRED_AFTER(...) QUARN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QUARN_ACQUIRED_BEFORE(...) QUARN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The caller must hold (or must not hold) the capabilities while calling.
#define QUARN_REQUIRES(...) QUARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUARN_EXCLUDES(...) QUARN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes (or lets go of) the capabilities; with no argument, the object's own.
#define QUARN_ACQUIRE(...) QUARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUARN_RELEASE(...) QUARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the capabilities when it returns `result` (true or false).
#define QUARN_TRY_ACQUIRE(...) QUARN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns a reference to the capability named.
#define QUARN_RETURN_CAPABILITY(x) QUARN_THREAD_ANNOTATION(lock_returned(x))
// The function is left out of the analysis: for the few places whose locking it cannot follow.
#define QUARN_NO_THREAD_SAFETY_ANALYSIS QUARN_THREAD_ANNOTATION(no_thread_safety_analysis)
