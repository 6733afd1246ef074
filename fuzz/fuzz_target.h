#pragma once

// What every fuzz target provides and what they share.
//
// A target defines fuzz::one_input(). It catches exactly the errors the code
// under test documents for bad input and lets everything else escape; the
// common entry point (fuzz_entry.cpp) turns an escaped error into a crash, so
// that libFuzzer keeps the input as a finding. A target checks the promises
// the headers make about results with fuzz::require(), which crashes the same
// way when one does not hold.

#include <string_view>

namespace fuzz {

// Runs the code under test on one input. Called once per input, on the main
// thread; the data lives only for the call.
void one_input(std::string_view data);

// Ends the process with `what` on standard error (and libFuzzer's report of
// the input) when `holds` is false.
void require(bool holds, std::string_view what);

}  // namespace fuzz
