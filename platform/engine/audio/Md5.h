// MD5 (RFC 1321), for the checksum of the samples that a FLAC file's STREAMINFO block holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zqv::audio {

class Md5 {
 public:
  Md5();
  void update(const void* data, std::size_t size);
  // The digest of everything given; the object is then spent.
  std::array<unsigned char, 16> digest();

 private:
  void block(const unsigned char* data);

  std::uint32_t state_[4];
  std::uint64_t length_ = 0;  // bytes given
  unsigned char buffer_[64];
  std::size_t buffered_ = 0;
};

}  // namespace zqv::audio
