// Peer lists kept as runs of their own peers and slices of shared tables.
#include <algorithm>
#include <exception>

#include "topo/generator.h"

namespace tarnvelle::topo {

void PeerList::const_iterator::enter(size_t run) {
  run_ = run;
  if (run_ < l_->runs_.size()) {
    const auto& r = l_->runs_[run_];
    p_ = l_->data(r);
    stop_ = p_ + (r.to - r.from);
  } else {
    p_ = stop_ = nullptr;
  }
}

PeerList::PeerList(std::initializer_list<Peer> peers) {
  for (const auto& p : peers) push_back(p);
}

const Peer& PeerList::operator[](size_t i) const {
  for (const auto& r : runs_) {
    if (i < r.to - r.from) return data(r)[i];
    i -= r.to - r.from;
  }
  std::terminate();  // out of range
}

void PeerList::push_back(Peer p) {
  own_.push_back(std::move(p));
  if (!runs_.empty() && !runs_.back().shared && runs_.back().to == own_.size() - 1) {
    ++runs_.back().to;
  } else {
    runs_.push_back({nullptr, own_.size() - 1, own_.size()});
  }
  ++size_;
}

void PeerList::AppendShared(std::shared_ptr<const Table> table, size_t from, size_t to) {
  if (from >= to) return;
  if (!runs_.empty() && runs_.back().shared == table && runs_.back().to == from) {
    runs_.back().to = to;
  } else {
    runs_.push_back({std::move(table), from, to});
  }
  size_ += to - from;
}

void PeerList::clear() {
  runs_.clear();
  own_.clear();
  size_ = 0;
}

PeerList::Table& PeerList::Own() {
  const bool own_whole = runs_.empty() || (runs_.size() == 1 && !runs_[0].shared &&
                                           runs_[0].to - runs_[0].from == own_.size());
  if (!own_whole) {
    Table flat(begin(), end());
    own_ = std::move(flat);
    runs_ = {{nullptr, 0, own_.size()}};
  }
  return own_;
}

bool PeerList::operator==(const PeerList& o) const {
  return made == o.made && size_ == o.size_ && std::equal(begin(), end(), o.begin());
}

}  // namespace tarnvelle::topo
