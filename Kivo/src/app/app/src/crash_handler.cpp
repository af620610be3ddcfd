#include <lumo/kivo/app/crash_handler.hpp>

#include <lumo/kivo/app/build_info.hpp>
#include <lumo/utils/logging/log_manager.hpp>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/spdlog.h>

namespace lumo::kivo {

const char* const crash_banner =
    "                 _ ._  _ , _ ._\n"
    "               (_ ' ( `  )_  .__)\n"
    "             ( (  (    )   `)  ) _)\n"
    "            (__ (_   (_ . _) _) ,__)\n"
    "               `~~`\\ ' . /`~~`\n"
    "          Ooops!    ;   ;    I crashed!\n"
    "                    /   \\\n"
    "      _____________/_ __ \\_____________\n"
    "     |                                 |\n"
    "     |_________________________________|\n"
    "\n"
    "The application has to be terminated because a serious error occurred.";

namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr std::size_t alt_stack_size = 256 * 1024;
constexpr unsigned report_time_limit_seconds = 20;
constexpr int max_frames = 128;

std::atomic<long> reporting_thread{0};
std::atomic<bool> installed{false};

long current_tid() noexcept { return static_cast<long>(::syscall(SYS_gettid)); }

// One critical record, written straight into the sinks: the logger may be asynchronous, and a dying
// process cannot wait for its worker.
void emit(const std::string& text) {
    std::shared_ptr<spdlog::logger> logger;
    if (auto* m = lumo::log::manager()) logger = m->logger();
    if (!logger) logger = spdlog::default_logger();
    if (!logger) {
        std::fputs(text.c_str(), stderr);
        std::fputc('\n', stderr);
        return;
    }
    spdlog::details::log_msg msg(logger->name(), spdlog::level::critical, text);
    for (auto& sink : logger->sinks()) {
        try {
            if (sink->should_log(msg.level)) sink->log(msg);
            sink->flush();
        } catch (...) {}
    }
}

std::string hex(std::uintptr_t value, int min_digits, bool upper) {
    char buf[32];
    std::snprintf(buf, sizeof buf, upper ? "%0*llX" : "%0*llx", min_digits, static_cast<unsigned long long>(value));
    return buf;
}

std::string demangle(const char* name) {
    if (!name) return {};
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string frame_line(int number, void* address) {
    std::string line = "Frame #" + std::to_string(number) + " ";
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    Dl_info info{};
    const bool found = ::dladdr(address, &info) != 0;
    if (found && info.dli_fname && *info.dli_fname) {
        const char* base = std::strrchr(info.dli_fname, '/');
        line += base ? base + 1 : info.dli_fname;
        line += '!';
    } else {
        line +=
            "??"
            "?!";
    }
    if (pc == 0) return line + "0x00000000";
    if (found && info.dli_sname && info.dli_saddr) {
        const auto start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
        const std::string name = demangle(info.dli_sname);
        line += name;
        // Demangled C++ names already carry their parameter list.
        if (name.empty() || name.back() != ')') line += "()";
        line += " [0x" + hex(start, 8, false);
        if (pc != start) line += " + 0x" + hex(pc - start, 1, false);
        line += "]";
    } else {
        line += "0x" + hex(pc, 8, false);
    }
    return line;
}

// Frames from `first_pc` outwards when it is found on the stack, else all frames.
std::string stack_trace(const void* first_pc) {
    void* frames[max_frames];
    const int count = ::backtrace(frames, max_frames);
    int start = 0;
    if (first_pc) {
        for (int i = 0; i < count; ++i) {
            if (frames[i] == first_pc) {
                start = i;
                break;
            }
        }
    }
    std::string text = "\nStack Trace:\n";
    for (int i = start, n = 0; i < count; ++i, ++n) {
        text += frame_line(n, frames[i]);
        text += '\n';
    }
    return text;
}

void write_report(const std::string& description, const void* first_pc) {
    emit(crash_banner);
    emit(description);
    emit(std::string("\nVersion: ") + std::string(version_text()));
    emit(stack_trace(first_pc));
}

void die_with(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

// True when this thread is the one to report. A second thread that crashes meanwhile waits here until
// the first ends the process; the reporting thread crashing again inside its own report dies at once.
bool claim_report(int signal) {
    long expected = 0;
    const long self = current_tid();
    if (reporting_thread.compare_exchange_strong(expected, self)) {
        // A report that hangs (a lock held by the crashed code) must not keep the process alive.
        ::alarm(report_time_limit_seconds);
        return true;
    }
    if (expected == self) die_with(signal);
    for (;;) ::pause();
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
    claim_report(signal);
    const void* pc = nullptr;
    const void* sp = nullptr;
#if defined(__x86_64__)
    if (context) {
        auto* uc = static_cast<ucontext_t*>(context);
        pc = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
        sp = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RSP]);
    }
#else
    (void)context;
#endif
    const void* fault = info ? info->si_addr : nullptr;
    const int code = info ? info->si_code : 0;
    std::string description = crash_signal_name(signal, code, fault, sp);
    description += " at address 0x" + hex(reinterpret_cast<std::uintptr_t>(pc ? pc : fault), 16, true) + "\n";
    try {
        write_report(description, pc);
    } catch (...) {}
    die_with(signal);
}

void on_terminate() {
    claim_report(SIGABRT);
    std::string description;
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type) {
        description = "Unhandled " + demangle(type->name()) + " caught";
    } else {
        description = "Abnormal termination";
    }
    description +=
        " at address 0x" + hex(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), 16, true) + "\n";
    if (type) {
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& e) {
            description += std::string("  what(): ") + e.what() + "\n";
        } catch (...) {}
    }
    try {
        write_report(description, nullptr);
    } catch (...) {}
    die_with(SIGABRT);
}

struct thread_alt_stack {
    std::unique_ptr<char[]> memory;
    ~thread_alt_stack() {
        if (!memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    }
};

}  // namespace

const char* crash_signal_name(int signal, int code, const void* fault_address, const void* stack_pointer) noexcept {
    switch (signal) {
        case SIGSEGV: {
            const auto fault = reinterpret_cast<std::uintptr_t>(fault_address);
            const auto sp = reinterpret_cast<std::uintptr_t>(stack_pointer);
            // A fault just below the stack pointer is the guard page of an exhausted stack.
            if (sp != 0 && fault <= sp + 4096 && fault + 65536 >= sp)
                return "Stack overflow (thread stack grew too large)";
            return "Access violation";
        }
        case SIGBUS:
            return code == BUS_ADRALN ? "Datatype misaligned" : "Page error";
        case SIGILL:
            return code == ILL_PRVOPC || code == ILL_PRVREG
                       ? "Insufficient privileges to execute privileged instruction"
                       : "Illegal instruction";
        case SIGFPE:
            if (code == FPE_INTDIV) return "Divide by zero";
            if (code == FPE_INTOVF) return "Integer overflow";
            return "Floating-point error";
        case SIGTRAP:
            return code == TRAP_TRACE ? "Single step" : "Breakpoint encountered";
        case SIGABRT:
            return "Abnormal termination";
        default:
            return "Unknown signal";
    }
}

void prepare_thread_for_crash_reports() noexcept {
    thread_local thread_alt_stack alt;
    if (alt.memory) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // someone else's
    try {
        alt.memory = std::make_unique<char[]>(alt_stack_size);
    } catch (...) {
        return;
    }
    stack_t st{};
    st.ss_sp = alt.memory.get();
    st.ss_size = alt_stack_size;
    if (::sigaltstack(&st, nullptr) != 0) alt.memory.reset();
}

void install_crash_handler() {
    prepare_thread_for_crash_reports();
    if (installed.exchange(true)) return;
    std::set_terminate(&on_terminate);
    struct sigaction sa {};
    sa.sa_sigaction = &on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : fatal_signals) ::sigaction(s, &sa, nullptr);
}

}  // namespace lumo::kivo
