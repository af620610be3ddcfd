#pragma once

// Last words of a crashing process. Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT) and
// exceptions that no handler caught write one crash report to the log (banner, exception line, version
// line, stack trace); the signal is then raised again with its default action, so the process ends as
// it would have without the handler. Only the first crashing thread reports; others wait for the end.

#include <iosfwd>

namespace lumo::kivo {

// Installs the handlers for the whole process (idempotent) and gives the calling thread an alternate
// signal stack, so that a stack overflow can still be reported.
void install_crash_handler();

// Gives the calling thread an alternate signal stack for the rest of its life (idempotent).
void prepare_thread_for_crash_reports() noexcept;

// The twelve-line banner that opens every report.
extern const char* const crash_banner;

// Name of a fatal signal as the report shows it ("Access violation", "Divide by zero", ...).
const char* crash_signal_name(int signal, int code, const void* fault_address, const void* stack_pointer) noexcept;

}  // namespace lumo::kivo
