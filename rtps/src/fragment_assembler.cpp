/*
 * Reassembles DATA_FRAG submessages into whole samples, keyed by writer sequence number. Each
 * submessage is checked against configured caps and against earlier fragments of the same sample;
 * failures only bump a saturating counter and record the reason. Bytes go into a pooled buffer at
 * their fragment offset while a per-fragment bitmap tracks arrivals. Once every fragment is in,
 * the buffer is handed out as shared bytes and the entry is forgotten. missing_fragments,
 * drop_range and pending_bytes read or trim the same pending map.
 */
#include "vorlane/rtps/fragment_assembler.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vorlane::rtps {

void FragmentAssembler::reject(FragmentRejection reason) {
  // The counter saturates instead of wrapping; only the latest reason is kept.
  if (rejections_ != std::numeric_limits<std::uint64_t>::max()) ++rejections_;
  last_rejection_ = reason;
}

// Copies the shared sample into a plain vector.
std::optional<std::vector<std::uint8_t>> FragmentAssembler::insert(const DataFragSubmessage& frag) {
  auto sample = insert_shared(frag);
  if (!sample) return std::nullopt;
  return std::vector<std::uint8_t>(sample->span().begin(), sample->span().end());
}

std::optional<SharedBytes> FragmentAssembler::insert_shared(const DataFragSubmessage& frag) {
  const std::uint64_t fsize = frag.fragment_size;
  if (fsize == 0 || fsize > caps_.max_fragment_size) {
    reject(FragmentRejection::FragmentSize);
    return std::nullopt;
  }
  if (frag.fragments_in_submessage == 0) {
    reject(FragmentRejection::CountZero);
    return std::nullopt;
  }
  if (frag.sample_size > caps_.max_sample_size) {
    reject(FragmentRejection::SampleTooLarge);
    return std::nullopt;
  }
  if (frag.fragment_starting_num == 0) {
    reject(FragmentRejection::StartZero);
    return std::nullopt;
  }
  // Ceiling division. Example: sample 1000 with fsize 300 gives 4 fragments, the last holding 100
  // bytes. A sample size of 0 gives 0 fragments, so every start fails BeyondSample.
  const std::uint64_t total = (std::uint64_t{frag.sample_size} + fsize - 1) / fsize;
  const std::uint64_t first = frag.fragment_starting_num;
  const std::uint64_t last = first + frag.fragments_in_submessage - 1;  // no overflow in 64 bits
  if (last > total) {
    reject(FragmentRejection::BeyondSample);
    return std::nullopt;
  }

  auto it = pending_.find(frag.writer_sn);
  if (it == pending_.end()) {
    // At capacity the smallest pending sequence number is evicted, and the eviction is counted as
    // a rejection.
    if (pending_.size() >= caps_.max_pending_sns && !pending_.empty()) {
      pending_.erase(pending_.begin());
      reject(FragmentRejection::Evicted);
    }
    FragmentBuffer b;
    b.bytes = pool_.lend(frag.sample_size);
    b.received.assign(static_cast<std::size_t>(total), false);
    b.total_fragments = static_cast<std::uint32_t>(total);
    b.sample_size = frag.sample_size;
    b.fragment_size = frag.fragment_size;
    it = pending_.emplace(frag.writer_sn, std::move(b)).first;
  } else if (it->second.sample_size != frag.sample_size || it->second.fragment_size != frag.fragment_size) {
    reject(FragmentRejection::Inconsistent);
    return std::nullopt;
  }

  FragmentBuffer& b = it->second;
  const std::uint64_t offset = (first - 1) * fsize;
  const std::uint64_t count = frag.fragments_in_submessage;
  const std::uint64_t carried = frag.fragment_bytes.size();
  std::uint64_t take;
  // Fragments before the last must carry exactly count×fsize bytes. A submessage that reaches the
  // last fragment needs at least the remaining sample bytes, and extra bytes are ignored. Example:
  // fragments 3–4 of the 1000/300 sample start at offset 600 and take 400.
  if (last < total) {
    take = count * fsize;
    if (carried != take) {
      reject(FragmentRejection::Length);
      return std::nullopt;
    }
  } else {
    take = b.sample_size - offset;
    if (carried < take) {
      reject(FragmentRejection::Length);
      return std::nullopt;
    }
  }
  if (take > 0)
    std::memcpy(b.bytes->data() + offset, frag.fragment_bytes.data(), static_cast<std::size_t>(take));
  // Repeated fragments are copied again but counted once.
  for (std::uint64_t n = first; n <= last; ++n) {
    if (!b.received[static_cast<std::size_t>(n - 1)]) {
      b.received[static_cast<std::size_t>(n - 1)] = true;
      ++b.received_count;
    }
  }
  if (!b.complete()) return std::nullopt;
  // The buffer leaves the map as shared ownership, and the entry is erased.
  SharedBytes sample(std::shared_ptr<const std::vector<std::uint8_t>>(std::move(b.bytes)));
  pending_.erase(it);
  return sample;
}

FragmentNumberSet FragmentAssembler::missing_fragments(SequenceNumber sn) const {
  auto it = pending_.find(sn);
  // An unknown sequence number yields an empty set based at 1.
  if (it == pending_.end()) return FragmentNumberSet::from_missing(1, {});
  const FragmentBuffer& b = it->second;
  std::vector<FragmentNumber> missing;
  std::optional<FragmentNumber> base;
  for (std::uint32_t i = 0; i < b.total_fragments; ++i) {
    if (b.received[i]) continue;
    const FragmentNumber n = i + 1;
    if (!base) base = n;
    // The set spans at most kMaxBits fragments from the first missing one; later gaps wait for a
    // later request.
    if (n - *base >= FragmentNumberSet::kMaxBits) break;
    missing.push_back(n);
  }
  return FragmentNumberSet::from_missing(base.value_or(1), missing);
}

void FragmentAssembler::drop_range(SequenceNumber lo, SequenceNumber hi) {
  if (lo > hi) return;
  // Drops both ends inclusively; an inverted range does nothing.
  pending_.erase(pending_.lower_bound(lo), pending_.upper_bound(hi));
}

std::size_t FragmentAssembler::pending_bytes() const {
  std::size_t n = 0;
  // An estimate: each buffer's size plus one byte per eight bitmap entries.
  for (const auto& [sn, b] : pending_) n += b.bytes->size() + b.received.size() / 8;
  return n;
}

}  // namespace vorlane::rtps
