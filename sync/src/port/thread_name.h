// Naming the calling thread, so that debuggers and profilers show which
// threads are the library's. Best effort: a system that refuses is ignored.
// Backends: port/linux/thread_name.cpp, port/windows/thread_name.cpp.
#pragma once

namespace tavorin::port {

// `name` is ASCII and at most 15 characters (Linux's limit).
void name_this_thread(const char* name);

}  // namespace tavorin::port
