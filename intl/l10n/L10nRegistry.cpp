/*
 * Keeps file sources in groups by metasource and builds bundles from them for a list of locales
 * and resource ids. For each locale the groups are searched from the last to the first; a
 * BundleSolver records which source (column) can supply which resource (row), and each complete
 * choice is turned into a bundle by BuildBundle. BundleIterator searches the registry's current
 * groups with synchronous fetches and counts as a borrower meanwhile. BundleStream searches its
 * own copy of the groups, fetches the unknown rows of a choice together and resumes when the last
 * has answered. Methods that change the sources refuse to work while the registry is locked.
 */
#include "intl/l10n/L10nRegistry.h"

#include <algorithm>

#include "platform/hlvglue/Assertions.h"

namespace halvane::l10n {

std::string RegistrySetupError::Text() const {
  switch (kind) {
    case Kind::RegistryLocked: return "Can't modify a registry when locked.";
    case Kind::DuplicatedSource: return "Source with a name " + name + " is already registered.";
    case Kind::MissingSource: return "Cannot find a source with a name " + name + ".";
  }
  return {};
}

// Generating bundles calls shared_from_this, which needs a registry owned by a shared pointer, as
// it is here.
std::shared_ptr<L10nRegistry> L10nRegistry::Create(std::optional<bool> aBundleOptions) {
  return std::shared_ptr<L10nRegistry>(new L10nRegistry(aBundleOptions));
}

std::shared_ptr<L10nRegistry> L10nRegistry::GetDefault() {
  // Each thread gets its own default registry on first use, so sources registered on one thread
  // are not seen on another.
  thread_local std::shared_ptr<L10nRegistry> sDefault;
  if (!sDefault) {
    sDefault = Create(true);
  }
  return sDefault;
}

void L10nRegistry::Report(const std::vector<RegistryError>& aErrors) {
  if (!mReporter) {
    ReportRegistryErrors(aErrors);
    return;
  }
  // The reporter is called once per error, whereas without one the whole list goes out in a single
  // call.
  for (const RegistryError& error : aErrors) {
    mReporter("L10nRegistry error: " + error.Text());
  }
}

void L10nRegistry::ReportSetup(RegistrySetupError aError) {
  if (!mReporter) {
    ReportSetupErrorText(aError.Text());
    return;
  }
  mReporter("L10nRegistry setup error: " + aError.Text());
}

// Appends each source to the group of its metasource, or opens a new group at the end. Metasources
// x, y, x for A, B, C give the groups [A, C] and [B]. The order matters, because searches start
// from the last group and from the last source in a group.
bool L10nRegistry::RegisterSources(std::vector<std::shared_ptr<L10nFileSource>> aSources) {
  if (Locked()) {
    ReportSetup({RegistrySetupError::Kind::RegistryLocked, {}});
    return false;
  }
  for (auto& source : aSources) {
    auto group = std::find_if(mGroups.begin(), mGroups.end(), [&](const auto& aGroup) {
      // Reading the front relies on no group being empty, which RemoveSources preserves.
      return aGroup.front()->Metasource() == source->Metasource();
    });
    if (group == mGroups.end()) {
      mGroups.push_back({source});
    } else {
      group->push_back(source);
    }
  }
  return true;
}

// Replaces sources by name. A name that is not found is reported and makes the result false, but
// the other sources in the list are still replaced.
bool L10nRegistry::UpdateSources(std::vector<std::shared_ptr<L10nFileSource>> aSources) {
  if (Locked()) {
    ReportSetup({RegistrySetupError::Kind::RegistryLocked, {}});
    return false;
  }
  bool ok = true;
  for (auto& source : aSources) {
    bool replaced = false;
    for (auto& group : mGroups) {
      for (auto& existing : group) {
        // The new source takes the slot of the first match, so its place in the search order stays
        // the same.
        if (!replaced && existing->Name() == source->Name()) {
          existing = source;
          replaced = true;
        }
      }
    }
    if (!replaced) {
      ReportSetup({RegistrySetupError::Kind::MissingSource, source->Name()});
      ok = false;
    }
  }
  return ok;
}

// Names that match no source are ignored, and the result is still true.
bool L10nRegistry::RemoveSources(const std::vector<std::string>& aNames) {
  if (Locked()) {
    ReportSetup({RegistrySetupError::Kind::RegistryLocked, {}});
    return false;
  }
  for (auto& group : mGroups) {
    std::erase_if(group, [&](const auto& aSource) {
      return std::find(aNames.begin(), aNames.end(), aSource->Name()) != aNames.end();
    });
  }
  // An emptied group has to go, since RegisterSources reads the first source of each group.
  std::erase_if(mGroups, [](const auto& aGroup) { return aGroup.empty(); });
  return true;
}

bool L10nRegistry::ClearSources() {
  if (Locked()) {
    ReportSetup({RegistrySetupError::Kind::RegistryLocked, {}});
    return false;
  }
  mGroups.clear();
  return true;
}

// Returns the first match in group order, or null when there is none.
std::shared_ptr<L10nFileSource> L10nRegistry::GetSource(const std::string& aName) const {
  for (const auto& group : mGroups) {
    for (const auto& source : group) {
      if (source->Name() == aName) {
        return source;
      }
    }
  }
  return nullptr;
}

bool L10nRegistry::HasSource(const std::string& aName) const { return GetSource(aName) != nullptr; }

// Names come group by group, not in order of registration: with groups [A, C] and [B] the result
// is A, C, B.
std::vector<std::string> L10nRegistry::GetSourceNames() const {
  std::vector<std::string> names;
  for (const auto& group : mGroups) {
    for (const auto& source : group) {
      names.push_back(source->Name());
    }
  }
  return names;
}

std::vector<std::string> L10nRegistry::GetAvailableLocales() const {
  std::vector<std::string> locales;
  for (const auto& group : mGroups) {
    for (const auto& source : group) {
      for (const std::string& locale : source->Locales()) {
        // The linear search removes duplicates while keeping the order in which locales first
        // appear.
        if (std::find(locales.begin(), locales.end(), locale) == locales.end()) {
          locales.push_back(locale);
        }
      }
    }
  }
  return locales;
}

std::vector<L10nFileSourceDescriptor> GetParentProcessSources() {
  std::shared_ptr<L10nRegistry> registry = L10nRegistry::GetDefault();
  std::vector<L10nFileSourceDescriptor> out;
  for (const std::string& name : registry->GetSourceNames()) {
    std::shared_ptr<L10nFileSource> source = registry->GetSource(name);
    // A source without an index is described with an empty list.
    out.push_back({source->Name(), source->Metasource(), source->Locales(), source->PrePath(),
                   source->Index().value_or(std::vector<std::string>())});
  }
  return out;
}

// Brings the default registry in line with the descriptions by name. With a and b registered and b
// and c described, a is removed, b stays as the same object with its cache, and c is created.
void RegisterParentProcessSources(const std::vector<L10nFileSourceDescriptor>& aSources) {
  std::shared_ptr<L10nRegistry> registry = L10nRegistry::GetDefault();
  std::vector<std::string> gone;
  for (const std::string& name : registry->GetSourceNames()) {
    bool named = std::any_of(aSources.begin(), aSources.end(),
                             [&](const auto& aDesc) { return aDesc.name == name; });
    if (!named) {
      gone.push_back(name);
    }
  }
  // The default registry is not borrowed here (no generation runs during a message); a locked
  // registry has reported itself through its reporter.
  (void)registry->RemoveSources(gone);
  std::vector<std::shared_ptr<L10nFileSource>> fresh;
  for (const L10nFileSourceDescriptor& d : aSources) {
    // Sources collected in this loop are checked too, because they are not in the registry yet; a
    // name described twice thus yields one source.
    bool known = registry->HasSource(d.name) ||
                 std::any_of(fresh.begin(), fresh.end(),
                             [&](const auto& aSource) { return aSource->Name() == d.name; });
    if (!known) {
      // Without an index the new source finds out whether a path exists by loading it.
      fresh.push_back(std::make_shared<L10nFileSource>(d.name, d.metasource, d.locales, d.prePath,
                                                       std::nullopt, LoadFromFileSystem));
    }
  }
  (void)registry->RegisterSources(std::move(fresh));  // as above
}

// Nothing is fetched here; the search runs inside the iterator's Next.
BundleIterator L10nRegistry::GenerateBundlesSync(std::vector<std::string> aLocales,
                                                 std::vector<ResourceId> aIds) {
  return BundleIterator(shared_from_this(), std::move(aLocales), std::move(aIds));
}

BundleIterator::BundleIterator(std::shared_ptr<L10nRegistry> aRegistry,
                               std::vector<std::string> aLocales, std::vector<ResourceId> aIds)
    : mRegistry(std::move(aRegistry)), mLocales(std::move(aLocales)), mIds(std::move(aIds)) {}

void BundleIterator::StartGroup() {
  // Rows are resources and columns are sources. What was learned about the previous group is
  // dropped, as its columns stood for other sources.
  mSolver.emplace(mIds.size(), mRegistry->mGroups[mGroup].size());
}

namespace {

// Position p of a group is the source registered count - 1 - p.
L10nFileSource& SourceAtPosition(const std::vector<std::shared_ptr<L10nFileSource>>& aGroup,
                                 size_t aPosition) {
  // Without this check the unsigned subtraction below would wrap. In a group of three, position 0
  // is index 2, so the source registered last is tried first.
  if (aPosition >= aGroup.size()) {
    HLV_CRASH("File source index is out of range of the list of file sources.");
  }
  return *aGroup[aGroup.size() - 1 - aPosition];
}

}  // namespace

// Fetches every row from its chosen source, which can answer from its cache for files already
// tested. Null means that no bundle could be created or a required file was missing; both searches
// then go on to the next choice.
std::unique_ptr<lexwell::LexwellBundle> L10nRegistry::BuildBundle(
    const std::vector<std::shared_ptr<L10nFileSource>>& aGroup, const std::string& aLocale,
    const std::vector<size_t>& aChoice, const std::vector<ResourceId>& aIds) {
  std::unique_ptr<lexwell::LexwellBundle> bundle;
  if (mBundleOptions) {
    bundle = lexwell::LexwellBundle::Create({aLocale}, true, nullptr);
    if (bundle) {
      // The option's value sets isolation; a registry without the option builds a bare bundle
      // instead.
      bundle->SetUseIsolating(*mBundleOptions);
    }
  } else {
    bundle = lexwell::LexwellBundle::CreateBare({aLocale});
  }
  if (!bundle) {
    return nullptr;
  }
  std::vector<RegistryError> errors;
  for (size_t row = 0; row < aIds.size(); ++row) {
    L10nFileSource& source = SourceAtPosition(aGroup, aChoice[row]);
    FetchOutcome outcome = source.FetchFileSync(aLocale, aIds[row]);
    if (outcome.kind == FetchOutcome::Kind::RequiredMissing) {
      return nullptr;
    }
    if (outcome.kind == FetchOutcome::Kind::OptionalMissing) {
      // A missing optional file is left out and the bundle is built without it.
      continue;
    }
    std::vector<lexwell::LexwellError> bundleErrors;
    bundle->AddResource(outcome.resource, source.AllowOverrides(), bundleErrors);
    // Gives back the reference that FetchFileSync handed to this caller.
    outcome.resource->Release();
    for (const auto& e : bundleErrors) {
      errors.push_back({RegistryError::Kind::ParseFailure, aIds[row].path, {}, {}, e.Text()});
    }
  }
  // Errors from all rows go out in one report and do not hold back the bundle.
  if (!errors.empty()) {
    Report(errors);
  }
  return bundle;
}

// Reports at most one resource: the first whose cells are all Missing. With row 0 as Missing,
// Present and row 1 as Missing, Missing, it names the second id. An untested cell counts as not
// missing.
void L10nRegistry::ReportMissingResource(const BundleSolver& aSolver, const std::string& aLocale,
                                         const std::vector<ResourceId>& aIds) {
  for (size_t r = 0; r < aSolver.RowCount(); ++r) {
    // With no columns the inner loop would not run, so starting from true would report a resource
    // that was never looked for.
    bool allMissing = aSolver.ColumnCount() > 0;
    for (size_t c = 0; c < aSolver.ColumnCount(); ++c) {
      allMissing = allMissing && aSolver.At(r, c) == BundleSolver::Missing;
    }
    if (allMissing) {
      Report({{RegistryError::Kind::ResourceMissing, aIds[r].path, aLocale, {}, {}}});
      return;
    }
  }
}

// Returns the next bundle, or null once the locales are used up. Locale, group and solver stay in
// the iterator between calls, so each call continues where the last one stopped.
std::unique_ptr<lexwell::LexwellBundle> BundleIterator::Next() {
  L10nRegistry& registry = *mRegistry;
  if (registry.mBorrows < 0) {
    HLV_CRASH("Unable to get the MetaSources.");
  }
  // Stays raised during fetches and reports, which run code from outside; every way out of the
  // loop leads to the matching decrement.
  ++registry.mBorrows;
  std::unique_ptr<lexwell::LexwellBundle> result;
  for (;;) {
    // Checked on each turn, because the index of the last group below would wrap if there were
    // none.
    if (registry.mGroups.empty()) {
      break;
    }
    if (!mSolver) {
      if (mNextLocale >= mLocales.size()) {
        break;
      }
      mLocale = mLocales[mNextLocale++];
      mGroup = registry.mGroups.size() - 1;
      StartGroup();
    }
    BundleSolver& solver = *mSolver;
    // With no ids there is nothing to choose, so the group ends without a bundle and without a
    // report of a missing resource.
    bool exhausted = solver.RowCount() == 0 || solver.ColumnCount() == 0;
    bool byBacktracking = false;
    // Steps off the choice handed out earlier; false means that the group has no other one.
    if (!exhausted && !solver.MovePastHandedOut()) {
      exhausted = byBacktracking = true;
    }
    bool complete = false;
    while (!exhausted) {
      size_t row = solver.CurrentRow();
      // In a group of two, the choice [0, 1] takes the first resource from the source registered
      // last and the second from the one before it.
      size_t column = solver.Choice()[row];
      // The answer is stored in the solver, so a cell is fetched once per group search however
      // many choices use it.
      if (solver.At(row, column) == BundleSolver::Untested) {
        L10nFileSource& source = SourceAtPosition(registry.mGroups[mGroup], column);
        FetchOutcome outcome = source.FetchFileSync(mLocale, mIds[row]);
        // Only the kind matters at this stage; BuildBundle fetches the resource again when the
        // choice is complete.
        if (outcome.resource) {
          outcome.resource->Release();
        }
        solver.Set(row, column,
                   outcome.kind == FetchOutcome::Kind::RequiredMissing ? BundleSolver::Missing
                                                                       : BundleSolver::Present);
      }
      if (solver.At(row, column) != BundleSolver::Missing) {
        if (row + 1 == solver.RowCount()) {
          complete = true;
          break;
        }
        if (!solver.NextRow()) {
          exhausted = true;
        }
      } else if (!solver.RejectCurrent()) {
        exhausted = true;
        byBacktracking = true;
      }
    }
    if (complete) {
      // Marked before building, so that if no bundle results the next turn moves past this choice
      // instead of repeating it.
      solver.mHandedOut = true;
      result = registry.BuildBundle(registry.mGroups[mGroup], mLocale, solver.Choice(), mIds);
      if (result) {
        break;
      }
      continue;
    }
    // The group's search ended.
    if (mGroup > 0) {
      --mGroup;
      StartGroup();
      continue;
    }
    if (byBacktracking) {
      // Done only after the locale's last group, index 0, and judged by that group's cells alone.
      registry.ReportMissingResource(solver, mLocale, mIds);
    }
    // An empty solver makes the next turn start on the next locale.
    mSolver.reset();
  }
  --registry.mBorrows;
  return result;
}

std::shared_ptr<BundleStream> L10nRegistry::GenerateBundles(std::vector<std::string> aLocales,
                                                          std::vector<ResourceId> aIds) {
  if (mBorrows < 0) {
    HLV_CRASH("Unable to get the MetaSources.");
  }
  // The groups are copied, so later changes to the registry's list do not reach a running stream.
  // The sources themselves, and therefore their caches, are shared.
  return std::make_shared<BundleStream>(shared_from_this(), mGroups, std::move(aLocales),
                                        std::move(aIds));
}

BundleStream::BundleStream(std::shared_ptr<L10nRegistry> aRegistry, SourceGroups aGroups,
                           std::vector<std::string> aLocales, std::vector<ResourceId> aIds)
    : mRegistry(std::move(aRegistry)),
      mGroups(std::move(aGroups)),
      mLocales(std::move(aLocales)),
      mIds(std::move(aIds)) {}

// Answers are given in the order of the requests, and the first may come before this call returns
// if nothing has to be waited for.
void BundleStream::Next(Answer aAnswer) {
  mRequests.push_back(std::move(aAnswer));
  Drive();
}

void BundleStream::Drive() {
  if (mDriving) {
    return;  // an answer's code asked for more: the loop below takes it
  }
  // An answer may drop the last outside pointer to the stream while this loop still uses it.
  std::shared_ptr<BundleStream> keep = shared_from_this();
  mDriving = true;
  while (!mRequests.empty()) {
    std::unique_ptr<lexwell::LexwellBundle> bundle;
    if (PollNext(bundle) == Poll::Pending) {
      // The request stays at the front of the queue, and the last Wake drives the loop again.
      break;
    }
    Answer answer = std::move(mRequests.front());
    // The request is removed before its answer runs, since the answer may call Next and change the
    // queue.
    mRequests.erase(mRequests.begin());
    answer(std::move(bundle));
  }
  mDriving = false;
}

void BundleStream::Wake() {
  // With three loads in flight the first two only lower the count; the third resumes the search.
  if (--mOutstanding == 0) {
    Drive();
  }
}

// Either settles the request (Ready, with a null bundle at the end) or returns Pending with the
// whole search kept in members, so that the next poll picks up the same choice.
BundleStream::Poll BundleStream::PollNext(std::unique_ptr<lexwell::LexwellBundle>& aBundle) {
  for (;;) {
    if (mGroups.empty()) {
      return Poll::Ready;
    }
    if (!mSolver) {
      if (mNextLocale >= mLocales.size()) {
        return Poll::Ready;
      }
      mLocale = mLocales[mNextLocale++];
      mGroup = mGroups.size() - 1;
      mSolver.emplace(mIds.size(), mGroups[mGroup].size());
    }
    BundleSolver& solver = *mSolver;
    const auto& group = mGroups[mGroup];
    bool exhausted = solver.RowCount() == 0 || solver.ColumnCount() == 0;
    bool byBacktracking = false;
    // With loads still recorded in mPending the current choice is not decided yet, so the search
    // must not step on.
    if (!exhausted && mPending.empty() && !solver.MovePastHandedOut()) {
      exhausted = byBacktracking = true;
    }
    bool complete = false;
    while (!exhausted) {
      if (!mPending.empty()) {
        // Reached when another request arrives while fetches are still in flight.
        if (mOutstanding > 0) {
          return Poll::Pending;
        }
        std::optional<size_t> firstMissing;
        for (auto& [row, load] : mPending) {
          // Rows were added to mPending in ascending order, so the first hit is the lowest missing
          // row among them.
          if (solver.At(row, solver.Choice()[row]) == BundleSolver::Missing && !firstMissing) {
            firstMissing = row;
          }
        }
        mPending.clear();
        if (!firstMissing) {
          complete = true;
          break;
        }
        solver.SetCurrentRow(*firstMissing);
        // The missing row is made current first so that the rejection applies to it; if either
        // call returns false, the group has no further choice.
        if (!solver.ResetFollowingRows() || !solver.RejectCurrent()) {
          exhausted = true;
          byBacktracking = true;
        }
        continue;
      }
      // Walk the choice: the first known-missing row, or every row not known yet.
      std::vector<size_t> unknown;
      std::optional<size_t> missingRow;
      for (size_t row = 0; row < solver.RowCount(); ++row) {
        BundleSolver::Cell cell = solver.At(row, solver.Choice()[row]);
        if (cell == BundleSolver::Missing) {
          // The walk stops here because this choice is lost anyway, so no files are fetched for
          // its unknown rows.
          missingRow = row;
          break;
        }
        if (cell == BundleSolver::Untested) {
          unknown.push_back(row);
        }
      }
      if (missingRow) {
        solver.SetCurrentRow(*missingRow);
        if (!solver.ResetFollowingRows() || !solver.RejectCurrent()) {
          exhausted = true;
          byBacktracking = true;
        }
        continue;
      }
      if (unknown.empty()) {
        complete = true;
        break;
      }
      // All unknown rows are requested before any is awaited, so their loads can overlap.
      for (size_t row : unknown) {
        size_t column = solver.Choice()[row];
        LoadState state = SourceAtPosition(group, column).FetchFile(mLocale, mIds[row]);
        if (state.resource) {
          state.resource->Release();
        }
        if (state.kind == LoadState::Kind::Pending) {
          mPending.emplace_back(row, state.pending);
          continue;
        }
        solver.Set(row, column,
                   state.kind == LoadState::Kind::RequiredMissing ? BundleSolver::Missing
                                                                  : BundleSolver::Present);
      }
      if (mPending.empty()) {
        continue;  // everything was known to the sources: walk again
      }
      // The full count is set before the first Await, because a finished load answers at once;
      // counting up one by one could reach zero too early.
      mOutstanding = mPending.size();
      // A strong pointer in the waiters would let an unfinished load keep a dropped stream alive.
      std::weak_ptr<BundleStream> weak = weak_from_this();
      for (auto& [row, load] : mPending) {
        // The callback gets copies of row and column, as it may run long after this loop has
        // ended.
        size_t cellRow = row;
        size_t column = solver.Choice()[row];
        load->Await([weak, cellRow, column](const FetchOutcome& aOutcome) {
          std::shared_ptr<BundleStream> self = weak.lock();
          if (!self || !self->mSolver) {
            return;  // the stream was dropped with its fetches in flight
          }
          self->mSolver->Set(cellRow, column,
                             aOutcome.kind == FetchOutcome::Kind::RequiredMissing
                                 ? BundleSolver::Missing
                                 : BundleSolver::Present);
          // While the loop over mPending is running, mDriving is set, so the Drive inside Wake
          // returns at once and the list is not cleared under the loop.
          self->Wake();
        });
      }
      // A load that had finished already answered inside Await.
      if (mOutstanding > 0) {
        return Poll::Pending;
      }
    }
    if (complete) {
      // Resume from the last row, as the serial search does, so that the next choice is the
      // lexicographic successor of this one.
      solver.SetCurrentRow(solver.RowCount() - 1);
      // Set even if no bundle results, so the next turn goes on to the following choice.
      solver.mHandedOut = true;
      aBundle = mRegistry->BuildBundle(group, mLocale, solver.Choice(), mIds);
      if (aBundle) {
        return Poll::Ready;
      }
      continue;
    }
    if (mGroup > 0) {
      --mGroup;
      // mPending is empty whenever a group ends, so no answer meant for the old solver can land in
      // the new one.
      mSolver.emplace(mIds.size(), mGroups[mGroup].size());
      continue;
    }
    if (byBacktracking) {
      // As in the iterator, only a search that ran out of choices in the locale's last group
      // reports a missing resource.
      mRegistry->ReportMissingResource(solver, mLocale, mIds);
    }
    mSolver.reset();
  }
}

}  // namespace halvane::l10n
