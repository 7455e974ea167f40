#pragma once
// Shared by the fuzz targets: for those that speak the table server's protocol over a socket,
// whole sends and whole frames as they come in; for all, the switch that has a target write its
// seeds, the seed file itself, and the smallest sample tables to make seeds from; for those that
// read table files, sample tables whose record slots carry a trailer.

#include "ff2/sample.h"
#include "ff2/table.h"
#include "protocol/frame.h"
#include "testing/wide_slots.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hlfuzz {

// Sends all of `bytes`; false when the connection would not take them.
inline bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The frames of one connection, one at a time.
class FrameReader {
 public:
  enum class Got { kFrame, kClosed, kBad };

  // Starts over on connection `fd`.
  void Reset(int fd) {
    fd_ = fd;
    parser_ = hlproto::FrameParser();
    have_.clear();
    offset_ = 0;
  }

  Got Next(hlproto::Frame& frame) {
    while (true) {
      if (offset_ < have_.size()) {
        size_t used = 0;
        auto result = parser_.Feed(have_.data() + offset_, have_.size() - offset_, used);
        offset_ += used;
        if (result == hlproto::FrameParser::Result::kBad) return Got::kBad;
        if (result == hlproto::FrameParser::Result::kGood) {
          frame = parser_.TakeFrame();
          return Got::kFrame;
        }
        continue;
      }
      // Nothing left over from the last read counts once the connection has ended.
      have_.resize(64 * 1024);
      offset_ = 0;
      ssize_t n = ::recv(fd_, have_.data(), have_.size(), 0);
      have_.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (n <= 0) return Got::kClosed;
    }
  }

 private:
  int fd_ = -1;
  hlproto::FrameParser parser_;
  std::vector<uint8_t> have_;
  size_t offset_ = 0;
};

// With HOURLOOM_FUZZ_SEEDS=FOLDER the target only writes its seeds into FOLDER, and the process
// ends there.
template <typename WriteSeeds>
void WriteSeedsWhenAsked(WriteSeeds write) {
  if (const char* seeds = std::getenv("HOURLOOM_FUZZ_SEEDS")) {
    write(seeds);
    std::exit(0);
  }
}

// One step of an input as the protocol targets read theirs: a selector byte, the body's length
// (u16, little-endian) and the body.
inline void AppendInput(std::vector<uint8_t>& out, uint8_t selector, const std::vector<uint8_t>& body) {
  out.push_back(selector);
  out.push_back(static_cast<uint8_t>(body.size()));
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  out.insert(out.end(), body.begin(), body.end());
}

// One seed file of `bytes`.
inline void WriteSeed(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The sample tables with one employee and one punch, made in `folder` + "/tables"; answers their
// paths.
inline std::vector<std::string> SmallSampleTables(const std::string& folder) {
  const std::string tables = folder + "/tables";
  std::filesystem::create_directories(tables);
  hlff2::SampleOptions options;
  options.employees = 1;
  options.punches = 1;
  return hlff2::MakeSample(tables, options);
}

// Seeds for the targets that read table files, written into `folder`: the small sample tables with
// slots 1, 3 and 8 bytes longer than their records (where such slots still fit a block), those with
// BLOBs among them, and once more each with its first record deleted, so that a deleted slot's
// link points into the wider slots. Beside them, each table whose header alone names slots a byte
// longer, its records left where they are: a slot size that is merely wrong.
inline void WriteWideSlotSeeds(const std::string& folder) {
  std::filesystem::create_directories(folder);
  for (const bool withDeleted : {false, true}) {
    for (const std::string& path : SmallSampleTables(folder)) {
      if (withDeleted) {
        hlff2::Table table;
        table.Open(path);
        hlff2::RefNum first = 0;
        bool any = false;
        table.Scan([&](hlff2::RefNum ref, const hlff2::Record&) { return first = ref, any = true, false; });
        if (any) table.Delete(first);
      }
      std::ifstream in(path, std::ios::binary);
      const std::string sound{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const std::string stem = std::filesystem::path(path).stem().string() + (withDeleted ? "-deleted" : "");
      if (!withDeleted) {
        std::string askew = sound;
        uint8_t* header = reinterpret_cast<uint8_t*>(askew.data());
        hlff2::format::Set32(header, hlff2::format::header::RecLenPlusTrailer,
                             hlff2::format::Get32(header, hlff2::format::header::RecLenPlusTrailer) + 1);
        WriteSeed(folder + "/" + stem + "-askew.ff2", std::vector<uint8_t>(askew.begin(), askew.end()));
      }
      for (const uint32_t extra : {1u, 3u, 8u}) {
        std::string bytes = sound;
        if (!hltesting::WidenSlots(bytes, extra, extra == 1 ? 0 : 0xA5)) continue;
        WriteSeed(folder + "/" + stem + "-wide" + std::to_string(extra) + ".ff2",
                  std::vector<uint8_t>(bytes.begin(), bytes.end()));
      }
    }
    std::filesystem::remove_all(folder + "/tables");
  }
}

}  // namespace hlfuzz
