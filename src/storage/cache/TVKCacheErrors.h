#pragma once
#include <string>

#include "quarra/Error.h"
#include "quarra/TVKErrors.h"

namespace quarra {

// A cache database that cannot be opened, saying why in its own text: a host shows an error's
// description, not the chain beneath it.
inline ErrorPtr cacheOpenFailedError(ErrorPtr cause) {
    std::string text = "The cache database cannot be opened";
    text += cause ? ": " + cause->localizedDescription() : ".";
    return Error::make(TVKCacheErrorDomain, TVKCacheOpenFailedErrorCode, text, std::move(cause));
}

}  // namespace quarra
