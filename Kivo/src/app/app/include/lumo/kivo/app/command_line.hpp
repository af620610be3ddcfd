#pragma once

// The command line of one pass of the restart loop: what runs, where the system configuration comes
// from, and which values the command line overrides for this pass.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/program_options.hpp>

#include <lumo/kivo/server_config/system_config.hpp>

namespace lumo::log {
// Log level (0 trace ... 5 critical) of a severity name; exact, case-sensitive. Throws
// lumo::serialization::deserialization_error for an unknown name.
int parse_severity(std::string_view name);
}  // namespace lumo::log

namespace lumo::kivo {

// Who started the pass; the restart loop always passes {-1, empty}.
struct start_context {
    std::int64_t id = -1;
    std::u16string text;
};

// "Velmo Server V<build string>" and a line end on standard output.
void print_version();

// Reads a JSON configuration file into `config` and adopts `path` as its file. Throws on any failure.
void read_system_config_file(system_config& config, const std::filesystem::path& path);
// Saves `config` (atomically) to `path` and adopts it as its file. Throws when saving fails.
void write_default_system_config(system_config& config, const std::filesystem::path& path);

class command_line_options {
public:
    command_line_options(system_config& config, start_context& context);

    // True: run the server with the prepared configuration. False: the process ends with exit code 0
    // (help, version, service installation or removal). Parser errors are boost::program_options::error;
    // configuration errors are thrown as they come.
    bool parse(int argc, const char* const* argv);

    void print_usage(const char* program_name) const;

    // The file to use for `name`: the current directory, the program's directory, the machine-wide
    // folder ("Velmo" in the program data folder), the user's folder; none existing: the machine-wide one.
    std::filesystem::path find_config_file(const std::filesystem::path& name) const;

private:
    bool apply(const char* program_name, const boost::program_options::variables_map& vm);
    void apply_overrides(const boost::program_options::variables_map& vm);
    void load_configuration(const boost::program_options::variables_map& vm);
    void enable_zentra();

    system_config& config_;
    start_context& context_;
    boost::program_options::options_description general_;
    boost::program_options::options_description overrides_;
    boost::program_options::options_description hidden_;
    boost::program_options::positional_options_description positional_;
};

}  // namespace lumo::kivo
