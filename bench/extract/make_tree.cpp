// Writes the file trees that run.sh zips into its two benchmark archives:
//   make_tree large <folder>   about 1 GiB in 4,000 files of mixed sizes
//   make_tree small <folder>   20,000 files of 4 KiB
// Every other file is incompressible (random bytes, which zip stores) and the
// rest compressible text, like a game's mix of packed assets and data files.
// The contents are the same on every run.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;

constexpr std::size_t LARGE_FILE_COUNT = 4000;
constexpr std::size_t LARGE_FOLDER_COUNT = 40;
// With 40 folders and i % 40 choosing both, the 100 big files all land in set0, and since their
// indexes are even they all hold random bytes.
constexpr std::size_t LARGE_BIG_FILE_EVERY = 40;  // every 40th file is a big one
constexpr std::size_t LARGE_BIG_FILE_SIZE = 2560 * KIB;
constexpr std::size_t LARGE_MIN_SIZE = 4 * KIB;
constexpr std::size_t LARGE_MAX_SIZE = 400 * KIB;

constexpr std::size_t SMALL_FILE_COUNT = 20000;
constexpr std::size_t SMALL_FOLDER_COUNT = 200;
constexpr std::size_t SMALL_FILE_SIZE = 4 * KIB;

// splitmix64: fast, and the same sequence everywhere.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        // Unsigned overflow wraps by definition, so the sum needs no guard. The state keeps this
        // plain sum, and the mixing below touches only the returned value.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to bound - 1; a bound of 0 would divide by zero.
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

private:
    std::uint64_t state_;
};

// Each word fills eight bytes, lowest first by shifting, so the machine's byte order doesn't
// matter. When size is not a multiple of 8 the last word is cut short: 10 bytes use two words, and
// the second gives only two bytes.
void random_bytes(Random& random, std::string& out, std::size_t size) {
    out.resize(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = random.next();
        for (std::size_t b = 0; b < 8 && i + b < size; ++b) {
            out[i + b] = static_cast<char>(word >> (8 * b));
        }
    }
}

// Lines of a made-up level file: deflates to about half.
void compressible_text(Random& random, std::string& out, std::size_t size) {
    static constexpr std::string_view WORDS[] = {
        "stone_wall", "oak_door", "granite", "lantern", "quest_giver", "marsh",  "bridge",
        "tower",      "ember",    "banner",  "shield",  "moorland",    "cellar", "scroll"};
    out.clear();
    // The longest line the ranges below allow has 69 characters. snprintf returns the length it
    // wanted, not what fitted, so a longer format must still fit here or the append would read
    // past the buffer.
    char line[160];
    while (out.size() < size) {
        const int length = std::snprintf(
            line, sizeof line, "entity %llu %s_%02zu pos %.3f %.3f %.3f rot %zu lod %zu\n",
            static_cast<unsigned long long>(random.below(100000)),
            WORDS[random.below(std::size(WORDS))].data(), random.below(64),
            static_cast<double>(random.below(1000000)) / 1000.0,
            static_cast<double>(random.below(1000000)) / 1000.0,
            static_cast<double>(random.below(100000)) / 1000.0, random.below(360), random.below(4));
        out.append(line, static_cast<std::size_t>(length));
    }
    // The loop stops at or past size, so this cuts the last line, often midway, to make the size
    // exact.
    out.resize(size);
}

// Sizes and contents draw from one generator in file order, so a change to one file's draws alters
// every file after it. folders must not be 0. A failed write ends the run and leaves the earlier
// files in place.
bool write_tree(const fs::path& root, std::size_t count, std::size_t folders, auto size_of) {
    Random random(20240607);
    std::string contents;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path folder = root / "data" / ("set" + std::to_string(i % folders));
        // Does nothing for a folder that exists, and throws if it can't make one.
        fs::create_directories(folder);
        const std::size_t size = size_of(random, i);
        if (i % 2 == 0) {
            random_bytes(random, contents, size);
        } else {
            compressible_text(random, contents, size);
        }
        std::ofstream out(folder / ("file" + std::to_string(i) + ".bin"), std::ios::binary);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        // Also catches a failed open, since writing to such a stream leaves it failed.
        if (!out) {
            std::fprintf(stderr, "cannot write below %s\n", folder.c_str());
            return false;
        }
        total += size;
    }
    std::fprintf(stderr, "%zu files, %llu bytes\n", count, static_cast<unsigned long long>(total));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view kind = argc == 3 ? argv[1] : "";
    if (kind == "large") {
        return write_tree(argv[2], LARGE_FILE_COUNT, LARGE_FOLDER_COUNT,
                          [](Random& random, std::size_t i) {
                              // Big files run from 2.5 MiB to just under 3.5 MiB, about 300 MiB in
                              // all; the other 3,900 average 202 KiB and add about 770 MiB.
                              if (i % LARGE_BIG_FILE_EVERY == 0) {
                                  return LARGE_BIG_FILE_SIZE + random.below(MIB);
                              }
                              return LARGE_MIN_SIZE + random.below(LARGE_MAX_SIZE - LARGE_MIN_SIZE);
                          })
                   ? 0
                   : 1;
    }
    if (kind == "small") {
        // The fixed size draws nothing from the generator; each folder gets 100 files.
        return write_tree(argv[2], SMALL_FILE_COUNT, SMALL_FOLDER_COUNT,
                          [](Random&, std::size_t) { return SMALL_FILE_SIZE; })
                   ? 0
                   : 1;
    }
    std::fprintf(stderr, "usage: %s large|small <folder>\n", argv[0]);
    return 2;
}
