#include <lumo/kivo/app/program_main.hpp>

#include <spdlog/spdlog.h>

int main(int argc, char** argv) {
    const int code = lumo::kivo::program_main(argc, argv);
    // Drains the asynchronous log queue, so the last lines reach the console and the file.
    spdlog::shutdown();
    return code;
}
