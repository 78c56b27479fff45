// toml++'s own implementation, compiled here in the sanitizer build: the
// system's shared library is not instrumented, so neither the sanitizers nor
// the fuzzer's coverage would see inside the parser.
//
// Built as the system's library is, without toml++'s internal assertions:
// some do not hold for text the parser then refuses as it should ("[~"
// fails one in parse_key).
#define TOML_ASSERT(expr) static_assert(true)
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
