#pragma once
#include "linkwell/platform/Export.h"

LINKWELL_PUBLIC_BEGIN

// The polymorphic root of everything that queues and lists carry. Ownership of a TObject is
// always expressed by std::unique_ptr<TObject> (or of a derived class); a raw TObject* never owns.

namespace linkwell {

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;
    TObject(TObject&&) = default;
    TObject& operator=(TObject&&) = default;
    virtual ~TObject() = default;
};

} // namespace linkwell

LINKWELL_PUBLIC_END
