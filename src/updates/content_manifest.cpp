/*
 * Maps the manifest's JSON keys to struct members through two records, each built once on first
 * use, and decodes a manifest's text by them.
 */
#include "updates/content_manifest.h"

namespace ubo::updates {

// The pointer is never read: its type alone picks the overload. The function-local static makes
// the first call build the record, even with several threads calling at once, and the returned
// reference stays valid afterwards.
const json::Record<ManifestFile>& json_record(const ManifestFile*) {
  static const auto record = [] {
    json::Record<ManifestFile> r("ManifestFile");
    r.required("path", &ManifestFile::path)
        .required("sha256", &ManifestFile::sha256)
        .required("size", &ManifestFile::size)
        .optional("brSize", &ManifestFile::br_size, json::Absent::omit);
    return r;
  }();
  return record;
}

const json::Record<ContentManifest>& json_record(const ContentManifest*) {
  static const auto record = [] {
    json::Record<ContentManifest> r("ContentManifest");
    r.required("schema", &ContentManifest::schema)
        .required("version", &ContentManifest::version)
        .required("pubDate", &ContentManifest::pub_date)
        .required("minLauncherVersion", &ContentManifest::min_launcher_version)
        .required("notes", &ContentManifest::notes)
        .required("blobBase", &ContentManifest::blob_base)
        .required("managedRoots", &ContentManifest::managed_roots)
        .required("files", &ContentManifest::files)
        .optional("brBlobBase", &ContentManifest::br_blob_base, json::Absent::omit)
        .optional("sourceBuiltAt", &ContentManifest::source_built_at, json::Absent::omit)
        .optional("game", &ContentManifest::game, json::Absent::omit);
    return r;
  }();
  return record;
}

// Adds no check of its own on values such as the schema number or the paths; a decoding error goes
// to the caller unchanged.
Result<ContentManifest> parse_manifest(std::string_view bytes) {
  return json::decode_text<ContentManifest>(bytes);
}

}  // namespace ubo::updates
