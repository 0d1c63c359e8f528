#pragma once
// A whole file's bytes read in one call: the tests read captures and pictures of many megabytes,
// which a byte-by-byte stream iterator reads slowly in the unoptimised test code.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

// Every byte of the file (empty when it cannot be opened), read to its end however long it is.
inline std::vector<uint8_t> WholeFileBytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return bytes;
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > 0) {
        bytes.resize(size_t(size));
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size));
        if (uintmax_t(in.gcount()) < size) {
            bytes.resize(size_t(in.gcount()));
            return bytes;
        }
    }
    // What lies beyond the size found (a file that grew meanwhile, or one of no known size).
    bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return bytes;
}
