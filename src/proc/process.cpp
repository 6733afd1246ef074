#include "proc/process.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace proc {

std::string_view Environment::name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

void Environment::set(std::string_view name, std::string_view value) {
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    throw std::invalid_argument(fmt::format("environment variable name \"{}\" is not valid", name));
  }
  if (value.find('\0') != std::string_view::npos) {
    throw std::invalid_argument(
        fmt::format("the value of environment variable \"{}\" holds a NUL byte", name));
  }
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append(1, '=').append(value);
  bool replaced = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!same_name(name_of(*it), name)) {
      ++it;
    } else if (!replaced) {
      *it++ = entry;
      replaced = true;
    } else {
      it = entries_.erase(it);
    }
  }
  if (!replaced) entries_.push_back(std::move(entry));
}

void Environment::unset(std::string_view name) {
  std::erase_if(entries_,
                [&](const std::string& entry) { return same_name(name_of(entry), name); });
}

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const std::string& entry : entries_) {
    std::string_view entry_name = name_of(entry);
    if (!same_name(entry_name, name)) continue;
    if (entry_name.size() == entry.size()) return std::string();
    return entry.substr(entry_name.size() + 1);
  }
  return std::nullopt;
}

Pipe::~Pipe() {
  close();
}

Pipe::Pipe(Pipe&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

Process::~Process() {
  finish();
}

Process::Process(Process&& other) noexcept
    : program_(std::move(other.program_)),
      pid_(std::exchange(other.pid_, -1)),
      handle_(std::exchange(other.handle_, Pipe::kNoHandle)),
      status_(std::exchange(other.status_, std::nullopt)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      in_piped_(std::exchange(other.in_piped_, false)),
      out_piped_(std::exchange(other.out_piped_, false)),
      err_piped_(std::exchange(other.err_piped_, false)),
      supervised_(std::exchange(other.supervised_, false)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    finish();
    program_ = std::move(other.program_);
    pid_ = std::exchange(other.pid_, -1);
    handle_ = std::exchange(other.handle_, Pipe::kNoHandle);
    status_ = std::exchange(other.status_, std::nullopt);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    in_piped_ = std::exchange(other.in_piped_, false);
    out_piped_ = std::exchange(other.out_piped_, false);
    err_piped_ = std::exchange(other.err_piped_, false);
    supervised_ = std::exchange(other.supervised_, false);
  }
  return *this;
}

void Process::finish() noexcept {
  close_pipes();
  if (pid_ != -1 && !status_) {
    try {
      (void)wait();
    } catch (...) {
      // Nothing is left to wait for (the child was reaped elsewhere).
    }
  }
  pid_ = -1;
  status_.reset();
}

Pipe& Process::piped(Pipe& pipe, bool piped, const char* stream) {
  if (!piped) {
    throw std::logic_error(
        fmt::format("standard {} of \"{}\" was not started as a pipe", stream, program_));
  }
  return pipe;
}

Pipe& Process::in() {
  return piped(in_, in_piped_, "input");
}
Pipe& Process::out() {
  return piped(out_, out_piped_, "output");
}
Pipe& Process::err() {
  return piped(err_, err_piped_, "error");
}

void Process::close_pipes() {
  in_.close();
  out_.close();
  err_.close();
}

}  // namespace proc
