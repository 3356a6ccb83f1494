// Drives a fuzz target (LLVMFuzzerTestOneInput). Built two ways:
//
// - Plain (any compiler; what ctest runs in a GCC build): no coverage. Every
//   file of the folders given (a corpus) runs first, in the order of their
//   names; then inputs are built from a seeded generator, out of random bytes
//   and the target's own tokens, for a bounded time or number of runs. The
//   seed is printed first, so `--seed S --runs N` repeats a run. Files given
//   as arguments are run once each instead (a saved input).
//
//     fuzz_x [--seconds N] [--runs N] [--seed S] [folder...] [file...]
//
// - With libFuzzer (ORVO_FUZZER, clang): libFuzzer's main runs the target,
//   guided by coverage, and this file adds the target's tokens to its
//   mutations. Folders and files are given as libFuzzer takes them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
// A target may list the pieces its inputs are likely made of (delimiters,
// keywords); the driver mixes them with random bytes.
extern "C" __attribute__((weak)) const char *const *orvo_fuzz_tokens(std::size_t *count);

#ifdef ORVO_LIBFUZZER

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t *data, std::size_t size, std::size_t max_size);

// One mutation in four puts one of the target's tokens at a random place
// (inserted, or over the bytes there); the others are libFuzzer's own.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
    static std::size_t token_count = 0;
    static const char *const *tokens = orvo_fuzz_tokens ? orvo_fuzz_tokens(&token_count) : nullptr;
    std::minstd_rand random(seed);
    if (token_count == 0 || random() % 4 != 0)
        return LLVMFuzzerMutate(data, size, max_size);
    const std::string_view token = tokens[random() % token_count];
    const std::size_t at = random() % (size + 1);
    if (random() % 2 == 0 && at + token.size() <= size) {
        std::copy(token.begin(), token.end(), data + at);
        return size;
    }
    if (size + token.size() > max_size)
        return LLVMFuzzerMutate(data, size, max_size);
    std::copy_backward(data + at, data + size, data + size + token.size());
    std::copy(token.begin(), token.end(), data + at);
    return size + token.size();
}

#else

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace {

std::string build_input(std::mt19937_64 &random, const char *const *tokens, std::size_t token_count) {
    std::string input;
    std::size_t pieces = random() % 48;
    for (std::size_t i = 0; i < pieces; ++i) {
        switch (random() % 4) {
        case 0:  // random bytes
            for (std::size_t n = 1 + random() % 6; n > 0; --n)
                input += static_cast<char>(random());
            break;
        case 1:  // printable text, line breaks included
            for (std::size_t n = 1 + random() % 12; n > 0; --n) {
                static const char printable[] = " \n\tabcxyz019_.,;:=\"'`#/*\\()[]{}<>-+!?$%\r";
                input += printable[random() % (sizeof printable - 1)];
            }
            break;
        default:
            if (token_count > 0)
                input += tokens[random() % token_count];
            break;
        }
    }
    return input;
}

void run_file(const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        std::exit(2);
    }
    std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(input.data()), input.size());
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 10;
    unsigned long long runs = 0;  // no bound but time
    unsigned long long seed = std::random_device{}();
    std::vector<std::filesystem::path> folders, files;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::strtod(argv[++i], nullptr);
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (std::filesystem::is_directory(argv[i], error))
            folders.emplace_back(argv[i]);
        else
            files.emplace_back(argv[i]);
    }
    const auto start = std::chrono::steady_clock::now();

    // The corpus: every file of each folder, by name.
    std::size_t replayed = 0;
    for (const std::filesystem::path &folder : folders) {
        std::vector<std::filesystem::path> inputs;
        for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(folder))
            if (entry.is_regular_file())
                inputs.push_back(entry.path());
        std::sort(inputs.begin(), inputs.end());
        for (const std::filesystem::path &input : inputs)
            run_file(input);
        replayed += inputs.size();
    }
    if (!folders.empty())
        std::fprintf(stderr, "replayed %zu inputs of the corpus\n", replayed);

    if (!files.empty()) {
        for (const std::filesystem::path &file : files)
            run_file(file);
        std::fprintf(stderr, "ran %zu files\n", files.size());
        return 0;
    }

    std::size_t token_count = 0;
    const char *const *tokens = orvo_fuzz_tokens ? orvo_fuzz_tokens(&token_count) : nullptr;
    std::fprintf(stderr, "seed %llu\n", seed);
    std::mt19937_64 random(seed);
    const auto end = start + std::chrono::duration<double>(seconds);
    unsigned long long done = 0;
    while (runs ? done < runs : std::chrono::steady_clock::now() < end) {
        std::string input = build_input(random, tokens, token_count);
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(input.data()), input.size());
        ++done;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "%llu runs in %.1f s\n", done, took);
    return 0;
}

#endif
