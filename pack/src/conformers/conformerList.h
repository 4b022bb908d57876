#ifndef CPAIR_PACK_CONFORMERLIST_H
#define CPAIR_PACK_CONFORMERLIST_H

// The conformers of one set as the packing keeps them: the first a whole BALL residue (the
// set's template), every other one only its atom positions in the template's atom order. A
// BALL residue per conformer clones atoms and bonds and stamps times (15-20 kB and most of the
// time spent building conformers); the positions are about 300 bytes.

#include <BALL/KERNEL/residue.h>
#include <BALL/MATHS/vector3.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace cpair::pack
{
  class ConformerList
  {
  public:
    ConformerList() = default;
    /// Copies of `residues`, each kept whole.
    explicit ConformerList(const std::vector<BALL::Residue>& residues);
    ConformerList(const ConformerList& other);
    ConformerList& operator=(const ConformerList& other);
    ConformerList(ConformerList&&) noexcept = default;
    ConformerList& operator=(ConformerList&&) noexcept = default;
    ~ConformerList() = default;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    /// The template: conformer 1, whole.
    const BALL::Residue& front() const;
    BALL::Residue& front();
    /// The template's atoms.
    std::size_t atomCount() const { return atom_count_; }

    /** Appends a conformer kept whole, a copy of `residue` (the first one appended becomes the
        template); for one whose atoms differ from the template's. */
    BALL::Residue& addWhole(const BALL::Residue& residue);
    /// Appends a conformer kept whole, taking `residue`.
    BALL::Residue& addWhole(std::unique_ptr<BALL::Residue> residue);
    /** Appends a conformer with the template's atoms at `positions` (in the template's
        order); throws PackError without a template or with another number of positions. */
    void addPlaced(const std::vector<BALL::Vector3>& positions);

    /// Conformer `k` when it is kept whole (the template is), or null.
    const BALL::Residue* whole(std::size_t k) const { return entries_.at(k).whole.get(); }
    /// The positions of conformer `k` when it is not kept whole, or null.
    const BALL::Vector3* placed(std::size_t k) const;
    /// The positions of conformer `k` in its own atom order.
    std::vector<BALL::Vector3> positionsOf(std::size_t k) const;

    /// The residue ID of conformer `k`: its number in the set, 1..N.
    std::string id(std::size_t k) const;
    /// The residue name of conformer `k`.
    std::string name(std::size_t k) const;

    /// Conformer `k` as a whole BALL residue of its own (a copy of the template when placed).
    std::unique_ptr<BALL::Residue> residue(std::size_t k) const;

    /** Removes the atom `atom_name` from every conformer (its bonds with it); throws PackError
        naming `role` when one lacks it. */
    void removeAtom(const std::string& atom_name, const std::string& role);

  private:
    struct Entry
    {
      std::unique_ptr<BALL::Residue> whole;
      std::size_t offset = 0; ///< into placed_, when not whole
    };
    std::vector<Entry> entries_;
    std::vector<BALL::Vector3> placed_;
    std::size_t atom_count_ = 0;
  };

  /** A scratch copy of a set's template through which a placed conformer reads as a BALL
      residue; a conformer kept whole is read as it is. The residue returned is valid until the
      next call. */
  class ConformerView
  {
  public:
    explicit ConformerView(const ConformerList& conformers) : conformers_(conformers) {}

    const BALL::Residue& at(std::size_t k);

  private:
    const ConformerList& conformers_;
    std::unique_ptr<BALL::Residue> scratch_;
    std::vector<BALL::Atom*> atoms_;
  };
}

#endif // CPAIR_PACK_CONFORMERLIST_H
