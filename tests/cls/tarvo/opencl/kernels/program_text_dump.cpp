// Writes one embedded OpenCL program text, exactly as the library holds it,
// to a file: program_text_dump <program name> <output file>.
#include <cstdio>
#include <cstring>

#include "cls/tarvo/opencl/opencl_program_texts.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <program name> <output file>\n", argv[0]);
        return 2;
    }
    for (const auto& program : tarvo::OPENCL_PROGRAM_TEXTS) {
        if (std::strcmp(program.name, argv[1]) != 0) {
            continue;
        }
        std::FILE* file = std::fopen(argv[2], "wb");
        if (file == nullptr) {
            std::fprintf(stderr, "cannot open %s\n", argv[2]);
            return 1;
        }
        const bool written = std::fwrite(program.text, 1, program.size, file) == program.size;
        const bool closed = std::fclose(file) == 0;
        return written && closed ? 0 : 1;
    }
    std::fprintf(stderr, "no program named \"%s\"\n", argv[1]);
    return 1;
}
