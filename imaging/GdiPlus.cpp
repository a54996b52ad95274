#include "imaging/GdiPlus.h"

#include <vector>

#include "platform/os/Text.h"

using namespace Gdiplus;

const GUID kImageFormatUndefined = {
    0xb96b3ca9, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};

EGdiPlusError::EGdiPlusError(GpStatus Status, std::u16string_view What)
    : EInvalidGraphic(std::u16string(What) + u": GDI+ status " + GdiPlusStatusName(Status) + u" (" +
                      IntToText(int64_t(Status)) + u")"),
      ErrorStatus(Status) {}

TGdiPlusSession::TGdiPlusSession() {
  GdiplusStartupInput input;  // version 1, no debug hook, GDI+'s own background thread
  CheckStatus(GdiplusStartup(&FToken, &input, nullptr), u"GdiplusStartup");
}

TGdiPlusSession::~TGdiPlusSession() { GdiplusShutdown(FToken); }

TComPtr<IStream> NewMemoryStream(std::string_view Bytes) {
  TComPtr<IStream> stream;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
  if (FAILED(hr)) throw Exception(u"Cannot make a memory stream: " + SysErrorMessage(hr));
  ULONG written = 0;
  hr = stream->Write(Bytes.data(), static_cast<ULONG>(Bytes.size()), &written);
  if (FAILED(hr) || written != Bytes.size()) {
    throw Exception(u"Cannot fill a memory stream: " + SysErrorMessage(hr));
  }
  LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  return stream;
}

std::string MemoryStreamBytes(IStream* Stream) {
  HGLOBAL memory = nullptr;
  HRESULT hr = GetHGlobalFromStream(Stream, &memory);
  if (FAILED(hr)) throw Exception(u"Cannot read a memory stream: " + SysErrorMessage(hr));
  STATSTG stat{};
  hr = Stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) throw Exception(u"Cannot read a memory stream: " + SysErrorMessage(hr));
  // The block may be larger than the stream: its size is the stream's end.
  const void* data = GlobalLock(memory);
  if (!data && stat.cbSize.QuadPart > 0) {
    throw Exception(u"Cannot read a memory stream: " + SysErrorMessage(GetLastError()));
  }
  std::string bytes(static_cast<const char*>(data), static_cast<size_t>(stat.cbSize.QuadPart));
  GlobalUnlock(memory);
  return bytes;
}

CLSID FindImageEncoder(const GUID& Format) {
  UINT count = 0, size = 0;
  CheckStatus(DllExports::GdipGetImageEncodersSize(&count, &size), u"GdipGetImageEncodersSize");
  std::vector<uint8_t> buffer(size);
  auto* encoders = reinterpret_cast<ImageCodecInfo*>(buffer.data());
  if (count > 0) {
    CheckStatus(DllExports::GdipGetImageEncoders(count, size, encoders), u"GdipGetImageEncoders");
  }
  for (UINT i = 0; i < count; ++i) {
    if (encoders[i].FormatID == Format) return encoders[i].Clsid;
  }
  throw EGdiPlusError(UnknownImageFormat, u"No image encoder for the format");
}

std::string EncodeImage(GpImage* Image, const GUID& Format, const EncoderParameters* Parameters) {
  const CLSID encoder = FindImageEncoder(Format);
  TComPtr<IStream> out = NewMemoryStream({});
  CheckStatus(DllExports::GdipSaveImageToStream(Image, out.Get(), &encoder, Parameters),
              u"GdipSaveImageToStream");
  return MemoryStreamBytes(out.Get());
}
