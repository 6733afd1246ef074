#pragma once

// The standard streams as the program writes them: each record (a log record,
// a console line) goes out in one piece, so that records from several threads
// or processes sharing the stream never interleave. Callable from any thread;
// callers that need an order between records hold their own lock.

#include <cstddef>
#include <string_view>

#include "os/file_descriptor.h"

namespace os {

enum class StandardStream { kOutput, kError };

// Writes all of `record`, retrying short and interrupted writes, and gives
// how many bytes got out. Errors end the attempt and are dropped: a console
// or log that cannot be written (a full disk, a reader that went away) must
// not end the program.
std::size_t write_record(StandardStream stream, std::string_view record) noexcept;
std::size_t write_record(const FileDescriptor& file, std::string_view record) noexcept;

// Makes sure standard input, output and error are open, connecting the null
// device to each one that is closed, so that no file the program opens later
// takes their place (a log file on standard output would receive the console
// lines). And makes a write to a pipe whose reader is gone fail with an error
// instead of ending the process: a console or log that goes away must never
// end a backup. Children get the default back when they start. Call first
// thing in main, before any other thread exists.
void prepare_standard_streams();

// Has `handler` called in the child of every later fork(), before fork()
// returns there; the child has only the thread that forked, so whatever
// belonged to other threads is to be forgotten. The handler may only do what
// is safe right after a fork (set flags, store atomics). Windows has no fork:
// nothing happens there.
void call_in_forked_children(void (*handler)());

}  // namespace os
