#pragma once
// Request bodies: an array of items, each a field name, a file name and a stream that the
// caller keeps. One item without a field name is a plain body; anything else goes out as a
// multipart/form-data body.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/Object.h"
#include "platform/os/Stream.h"

class TFSTCPClient;

struct TMultiPartFormData {
  std::u16string FieldName;
  std::u16string FileName;
  TStream* Stream = nullptr;  // not owned; an item without one is left out
};

// Raised as body bytes move, with the client as Sender.
using THTTPProgressEvent = std::function<void(TObject* Sender, int32_t Position, int32_t Total)>;

inline constexpr const char* kMultipartBoundary = "---------------------------7d7da1b60556";

// Writes the end of the head (the Content-Length line and the empty line) and the multipart
// body of `items` through `transport`, reading each stream in blocks of `blockSize`.
// `position` counts the stream bytes sent and `contentLength` holds their total; `onProgress`
// reports them (Sender = `sender`) while position does not pass contentLength. True when
// everything was sent.
bool WriteMultipartBody(TFSTCPClient& transport, const std::vector<TMultiPartFormData>& items,
                        int32_t blockSize, int32_t& position, int32_t& contentLength,
                        const THTTPProgressEvent& onProgress, TObject* sender);
