// toml++'s own implementation, compiled here in the sanitizer build: the
// system's shared library is not instrumented, so neither the sanitizers nor
// the fuzzer's coverage would see inside the parser.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
