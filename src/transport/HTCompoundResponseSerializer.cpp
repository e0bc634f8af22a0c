/*
 * Combines several response serializers into one. responseObjectForResponse asks each non-null
 * member in list order and returns the first answer that carries an object; if none does, it falls
 * back to the base class's validation-only answer. refusesResponseHead refuses a head only when
 * the base class and every non-null member refuse it. Copying and decoding first rebuild the
 * member list, then apply the base class's acceptable status codes and content types.
 */
#include "transport/HTCompoundResponseSerializer.h"

namespace quarra {

std::shared_ptr<HTCompoundResponseSerializer>
HTCompoundResponseSerializer::compoundSerializerWithResponseSerializers(Serializers serializers) {
    auto compound = std::make_shared<HTCompoundResponseSerializer>();
    compound->serializers_ = std::move(serializers);
    return compound;
}

std::shared_ptr<HTHTTPResponseSerializer> HTCompoundResponseSerializer::copy() const {
    // The copy holds the same member objects, since the vector of shared pointers is copied.
    // copyInto then gives it this serializer's acceptable sets.
    auto copy = compoundSerializerWithResponseSerializers(serializers_);
    copyInto(*copy);
    return copy;
}

void HTCompoundResponseSerializer::encodeWithCoder(KeyedArchiver& coder) const {
    HTHTTPResponseSerializer::encodeWithCoder(coder);
    coder.encodeObjects(serializers_, "responseSerializers");
}

std::shared_ptr<HTCompoundResponseSerializer> HTCompoundResponseSerializer::initWithCoder(
    KeyedUnarchiver& coder) {
    auto serializers = coder.decodeObjects<HTHTTPResponseSerializer>("responseSerializers");
    // A missing "responseSerializers" key yields an empty member list. decodeInto then reads the
    // base sets, and any coder error makes the result null.
    auto compound = compoundSerializerWithResponseSerializers(serializers.value_or(Serializers()));
    return decodeInto(*compound, coder) ? compound : nullptr;
}

HTSerializedResponse HTCompoundResponseSerializer::responseObjectForResponse(
    const HttpResponsePtr& response, const Bytes& data) const {
    for (const auto& serializer : serializers_) {
        if (!serializer)
            continue;
        HTSerializedResponse answer = serializer->responseObjectForResponse(response, data);
        // An answer without an object is passed over even when it carries an error, so a later
        // member can still answer.
        if (answer.responseObject.has_value())
            return answer;
    }
    return HTHTTPResponseSerializer::responseObjectForResponse(response, data);
}

bool HTCompoundResponseSerializer::refusesResponseHead(const HttpResponse& response) const {
    for (const auto& serializer : serializers_) {
        // A single non-null member that accepts the head is enough to accept it, and null members
        // count neither way. With no members, the base class decides.
        if (serializer && !serializer->refusesResponseHead(response))
            return false;
    }
    return HTHTTPResponseSerializer::refusesResponseHead(response);
}

}  // namespace quarra
