#pragma once

namespace lumo::kivo {

// The server program: prepares logging and crash reports once, then runs the restart loop (command line,
// configuration, application, run) until a pass ends without a restart. Returns the exit code.
int program_main(int argc, const char* const* argv);

}  // namespace lumo::kivo
