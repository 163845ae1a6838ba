// Local file headers read by hand, byte by byte as tools write them: the
// fixed part, the name, and what the extra field adds (ZIP64 sizes, a
// Unicode path), and where the entry's data begins.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "game/zip/local_header.hpp"

namespace larkspur::game::zip {
namespace {

std::string little_endian_bytes(std::uint64_t value, std::size_t width) {
    std::string bytes;
    for (std::size_t i = 0; i < width; ++i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return bytes;
}

std::string extra_block_bytes(std::uint16_t id, const std::string& data) {
    return little_endian_bytes(id, 2) + little_endian_bytes(data.size(), 2) + data;
}

struct Fields {
    std::uint16_t flags = 0;
    std::uint16_t method = METHOD_DEFLATE;
    std::uint32_t crc = 0x1234'5678;
    std::uint32_t compressed_size = 100;
    std::uint32_t size = 250;
};

std::string local_header(const Fields& fields, const std::string& name, const std::string& extra) {
    return std::string(LOCAL_HEADER_SIGNATURE) + little_endian_bytes(20, 2) +
           little_endian_bytes(fields.flags, 2) + little_endian_bytes(fields.method, 2) +
           little_endian_bytes(0, 4) /* time and date */ + little_endian_bytes(fields.crc, 4) +
           little_endian_bytes(fields.compressed_size, 4) + little_endian_bytes(fields.size, 4) +
           little_endian_bytes(name.size(), 2) + little_endian_bytes(extra.size(), 2) + name +
           extra;
}

ReadAt reading(const std::string& archive) {
    return [&archive](std::uint64_t offset, std::uint64_t size) -> std::optional<std::string> {
        if (offset > archive.size() || size > archive.size() - offset) return std::nullopt;
        return archive.substr(offset, size);
    };
}

constexpr std::uint32_t MARK = 0xFFFF'FFFF;
const std::string ZIP64_SIZES =
    little_endian_bytes(5'000'000'000, 8) + little_endian_bytes(4'000'000'000, 8);

struct ExtraCase {
    std::string label;
    Fields fields;
    std::string extra;
    // What the header says once its extra field is read.
    std::uint64_t size;
    std::uint64_t compressed_size;
    bool sizes_known;
    bool zip64;
    bool unicode_path;
};

class LocalHeaderExtras : public testing::TestWithParam<ExtraCase> {};

TEST_P(LocalHeaderExtras, GiveTheSizesAndBlocksTheyHold) {
    const auto& wanted = GetParam();
    // Something before the header, and the entry's data after it.
    const std::string archive =
        std::string(7, 'x') + local_header(wanted.fields, "dir/file.bin", wanted.extra) + "DATA";
    const auto header = read_local_header(reading(archive), 7);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->name, "dir/file.bin");
    EXPECT_EQ(header->flags, wanted.fields.flags);
    EXPECT_EQ(header->method, wanted.fields.method);
    EXPECT_EQ(header->crc, wanted.fields.crc);
    EXPECT_EQ(header->size, wanted.size);
    EXPECT_EQ(header->compressed_size, wanted.compressed_size);
    EXPECT_EQ(header->sizes_known, wanted.sizes_known);
    EXPECT_EQ(header->zip64, wanted.zip64);
    EXPECT_EQ(header->unicode_path, wanted.unicode_path);
    EXPECT_EQ(archive.substr(header->data), "DATA");
    EXPECT_EQ(local_data_offset(std::string_view(archive).substr(7, LOCAL_HEADER_SIZE), 7),
              header->data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalHeaderExtras,
    testing::Values(ExtraCase{"NoExtraField", {}, "", 250, 100, true, false, false},
                    ExtraCase{"Zip64BothSizes",
                              {.compressed_size = MARK, .size = MARK},
                              extra_block_bytes(ZIP64_EXTRA_ID, ZIP64_SIZES),
                              5'000'000'000,
                              4'000'000'000,
                              true,
                              true,
                              false},
                    // The block holds both sizes even where only one has overflowed.
                    ExtraCase{"Zip64OnlyTheSize",
                              {.size = MARK},
                              extra_block_bytes(ZIP64_EXTRA_ID, ZIP64_SIZES),
                              5'000'000'000,
                              100,
                              true,
                              true,
                              false},
                    ExtraCase{"Zip64BlockAfterAnother",
                              {.compressed_size = MARK, .size = MARK},
                              extra_block_bytes(0x5455, "12345") +
                                  extra_block_bytes(ZIP64_EXTRA_ID, ZIP64_SIZES),
                              5'000'000'000,
                              4'000'000'000,
                              true,
                              true,
                              false},
                    // A block too short for both sizes leaves them to a data descriptor.
                    ExtraCase{"Zip64BlockTooShort",
                              {.compressed_size = MARK, .size = MARK},
                              extra_block_bytes(ZIP64_EXTRA_ID, ZIP64_SIZES.substr(0, 8)),
                              MARK,
                              MARK,
                              false,
                              true,
                              false},
                    ExtraCase{"OverflowWithoutZip64Block",
                              {.flags = DESCRIPTOR_FLAG, .compressed_size = MARK, .size = MARK},
                              "",
                              MARK,
                              MARK,
                              false,
                              false,
                              false},
                    // Sizes that have not overflowed are the header's own.
                    ExtraCase{"Zip64BlockUnused",
                              {},
                              extra_block_bytes(ZIP64_EXTRA_ID, ZIP64_SIZES),
                              250,
                              100,
                              true,
                              true,
                              false},
                    ExtraCase{
                        "UnicodePath",
                        {},
                        extra_block_bytes(UNICODE_PATH_EXTRA_ID, std::string("\x01\0\0\0\0d/f", 8)),
                        250,
                        100,
                        true,
                        false,
                        true},
                    // Nothing is found past a block that claims more than the field holds.
                    ExtraCase{"BlockRunningPastTheField",
                              {.compressed_size = MARK, .size = MARK},
                              std::string("\x55\x54\x40\x00", 4) +
                                  extra_block_bytes(ZIP64_EXTRA_ID, ZIP64_SIZES),
                              MARK,
                              MARK,
                              false,
                              false,
                              false},
                    ExtraCase{"FlagsKept",
                              {.flags = ENCRYPTED_FLAG | DESCRIPTOR_FLAG, .method = METHOD_STORE},
                              "",
                              250,
                              100,
                              true,
                              false,
                              false}),
    [](const auto& test) { return test.param.label; });

TEST(LocalHeader, FlagsSayEncryptionAndDataDescriptor) {
    const std::string archive = local_header({.flags = ENCRYPTED_FLAG}, "a", "") +
                                local_header({.flags = DESCRIPTOR_FLAG}, "b", "");
    const auto encrypted = read_local_header(reading(archive), 0);
    ASSERT_TRUE(encrypted);
    EXPECT_TRUE(encrypted->encrypted());
    EXPECT_FALSE(encrypted->has_descriptor());
    const auto described = read_local_header(reading(archive), encrypted->data);
    ASSERT_TRUE(described);
    EXPECT_EQ(described->name, "b");
    EXPECT_FALSE(described->encrypted());
    EXPECT_TRUE(described->has_descriptor());
}

TEST(LocalHeader, IsRefusedWithoutItsSignatureOrWhenCutShort) {
    const std::string whole = local_header({}, "name.txt", extra_block_bytes(0x5455, "12345"));
    std::string central = whole;
    central.replace(0, 4, CENTRAL_HEADER_SIGNATURE);
    EXPECT_FALSE(read_local_header(reading(central), 0));
    EXPECT_FALSE(local_data_offset(central, 0));
    // Cut within the fixed part, the name and the extra field.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{29}, std::size_t{31}, std::size_t{38}, whole.size() - 1}) {
        const std::string cut = whole.substr(0, size);
        EXPECT_FALSE(read_local_header(reading(cut), 0)) << size;
    }
    EXPECT_TRUE(read_local_header(reading(whole), 0));
    EXPECT_FALSE(local_data_offset(std::string_view(whole).substr(0, LOCAL_HEADER_SIZE - 1), 0));
}

}  // namespace
}  // namespace larkspur::game::zip
