#include "Portable.h"

#include "launcher/RuntimePack.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"

namespace binder {

PortableParts LoadPortableParts(const std::string& folder)
{
    PortableParts parts;
    parts.Launcher = folder + "/book-launcher";
    const std::string pack = folder + "/book-runtime.pack";
    for (const std::string& file : {parts.Launcher, pack})
        if (!FileExists(file))
            throw Exception("no \"" + file + "\" for a portable book (build the book-runtime target)");
    TFileStream in(pack, TFileStream::fmOpenRead);
    parts.Runtime.resize(static_cast<size_t>(in.GetSize()));
    in.ReadBuffer(parts.Runtime.data(), static_cast<int64_t>(parts.Runtime.size()));
    try {
        const runtime::Header header = runtime::ParseHeader(parts.Runtime.data(), parts.Runtime.size());
        if (header.IndexOffset > parts.Runtime.size())
            throw runtime::FormatError{"its index lies outside it"};
        runtime::ParseIndex(parts.Runtime.data() + header.IndexOffset, parts.Runtime.size() - header.IndexOffset,
                            header, parts.Runtime.size());
        const uint64_t sum = runtime::Fnv1a64(parts.Runtime.data() + runtime::HeaderSize,
                                              parts.Runtime.size() - runtime::HeaderSize, runtime::FnvStart);
        if (sum != header.Checksum)
            throw runtime::FormatError{"its checksum does not match"};
    } catch (const runtime::FormatError& e) {
        throw Exception("the runtime \"" + pack + "\" is not sound: " + e.Message);
    }
    return parts;
}

std::string RuntimeTrailer(uint64_t packOffset, const PortableParts& parts)
{
    return runtime::SerializeTrailer({packOffset, parts.Runtime.size()});
}

}  // namespace binder
