#pragma once
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

/// @class linkwell::TObject
/// The polymorphic root of everything that queues and lists carry. Ownership of a TObject is
/// always expressed by std::unique_ptr<TObject> (or of a derived class); a raw TObject* never owns.

namespace linkwell {

class TObject {
public:
    TObject() = default;
    /// Copyable and movable, so that a derived message may copy itself (a class decides).
    TObject(const TObject&) = default;
    /// Copies; see the copy constructor.
    TObject& operator=(const TObject&) = default;
    /// Moves; see the copy constructor.
    TObject(TObject&&) = default;
    /// Moves; see the copy constructor.
    TObject& operator=(TObject&&) = default;
    /// Virtual: a std::unique_ptr<TObject> frees the derived object it holds.
    virtual ~TObject() = default;
};

} // namespace linkwell

LINKWELL_PUBLIC_END
