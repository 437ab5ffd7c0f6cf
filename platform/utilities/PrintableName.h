// How a name a peer sent is shown in a log line or an error text.
#pragma once

#include <cstddef>
#include <string>

// A client's name as a log line or a failure report may show it: a
// backslash doubled, a NUL as backslash-0, another control byte as
// backslash-x and two hex digits. With `limit`, a name longer than `limit`
// bytes shows only its first `limit` bytes, then "... (<length>
// characters)": what is kept or logged of it does not grow with the name.
std::string PrintableClientName(const std::string& name);
std::string PrintableClientName(const std::string& name, size_t limit);
// How much of a client's name a failure report or a log line shows when the
// whole name would not do (it is longer than any name the host can use).
const size_t kShownNameBytes = 200;
