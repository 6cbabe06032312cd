/*
 * Builds the column table for each of the four catalogue tables: the SQL column name, the row
 * member it maps to and the write mode. The SELECT lists, row readers, INSERTs and UPDATEs in
 * db.cpp are all assembled from these tables. In every table the id is the Key and created_at or
 * updated_at is Default. The other columns are written as Data, except last_scanned_at, which is a
 * Stamp.
 */
#include "catalogue/columns.h"

namespace vidloom::catalogue::columns {

// The table is built on the first call and kept for the life of the process, so callers may keep
// pointers to its columns.
const Table<Source>& sources() {
    // A function-local static is initialised once, and C++ makes that initialisation thread-safe.
    // Pending update ops in db.cpp capture Column pointers into this vector, which stays valid
    // because it is never rebuilt. The order of entries sets the SELECT column order, and read_row
    // reads by the same positions.
    static const Table<Source> table{"sources",
                                     {
                                         column("id", &Source::id, Write::Key),
                                         column("name", &Source::name),
                                         column("kind", &Source::kind),
                                         column("path", &Source::path),
                                         column("host", &Source::host),
                                         column("port", &Source::port),
                                         column("url", &Source::url),
                                         column("username", &Source::username),
                                         column("password", &Source::password),
                                         column("token", &Source::token),
                                         column("config", &Source::config),
                                         column("smb_host", &Source::smb_host),
                                         column("smb_share", &Source::smb_share),
                                         column("smb_username", &Source::smb_username),
                                         column("smb_password", &Source::smb_password),
                                         column("smb_domain", &Source::smb_domain),
                                         column("created_at", &Source::created_at, Write::Default),
                                         column("last_scanned_at", &Source::last_scanned_at, Write::Stamp),
                                     }};
    // last_scanned_at is a Stamp: an INSERT writes it, and update_members can set it by name. A
    // whole-row update(Source) skips it, so saving a source's edited settings does not reset its
    // scan time.
    return table;
}

// The media item table, read by every listing, lookup and scan.
const Table<MediaItem>& media_items() {
    // pinned is not in CREATE_MEDIA_ITEMS; schema step 2 adds it. Because it is listed here, every
    // SELECT needs that step to have run, and Catalogue::open runs the steps before any Session
    // exists. "cast" is an SQL keyword, and it works only because column_list and insert_row put
    // every name in double quotes.
    static const Table<MediaItem> table{"media_items",
                                        {
                                            column("id", &MediaItem::id, Write::Key),
                                            column("source_id", &MediaItem::source_id),
                                            column("rel_path", &MediaItem::rel_path),
                                            column("file_size", &MediaItem::file_size),
                                            column("container", &MediaItem::container),
                                            column("media_type", &MediaItem::media_type),
                                            column("parsed_title", &MediaItem::parsed_title),
                                            column("year", &MediaItem::year),
                                            column("season", &MediaItem::season),
                                            column("episode", &MediaItem::episode),
                                            column("tmdb_id", &MediaItem::tmdb_id),
                                            column("show_tmdb_id", &MediaItem::show_tmdb_id),
                                            column("title", &MediaItem::title),
                                            column("overview", &MediaItem::overview),
                                            column("poster_path", &MediaItem::poster_path),
                                            column("stream_url", &MediaItem::stream_url),
                                            column("backdrop_path", &MediaItem::backdrop_path),
                                            column("rating", &MediaItem::rating),
                                            column("release_date", &MediaItem::release_date),
                                            column("runtime", &MediaItem::runtime),
                                            column("genres", &MediaItem::genres),
                                            column("cast", &MediaItem::cast),
                                            column("matched", &MediaItem::matched),
                                            column("created_at", &MediaItem::created_at, Write::Default),
                                            column("video_codec", &MediaItem::video_codec),
                                            column("audio_codec", &MediaItem::audio_codec),
                                            column("probed", &MediaItem::probed),
                                            column("torrent_hash", &MediaItem::torrent_hash),
                                            column("downloading", &MediaItem::downloading),
                                            column("position_seconds", &MediaItem::position_seconds),
                                            column("duration_seconds", &MediaItem::duration_seconds),
                                            column("watched", &MediaItem::watched),
                                            column("last_watched_at", &MediaItem::last_watched_at),
                                            column("pinned", &MediaItem::pinned),
                                        }};
    // A MediaItem is written only by add and update_members, so its Data columns change only when
    // a caller names their members.
    return table;
}

// The indexers configured for search, seeded on first start by seed_indexers.
const Table<Indexer>& indexers() {
    // update(Indexer) rewrites every column except id and created_at.
    static const Table<Indexer> table{"indexers",
                                      {
                                          column("id", &Indexer::id, Write::Key),
                                          column("name", &Indexer::name),
                                          column("kind", &Indexer::kind),
                                          column("url", &Indexer::url),
                                          column("api_key", &Indexer::api_key),
                                          column("enabled", &Indexer::enabled),
                                          column("created_at", &Indexer::created_at, Write::Default),
                                      }};
    // The reference points to the same object on every call.
    return table;
}

// The single stored server login, always read at id 1.
const Table<ServerAuth>& server_auth() {
    // When id is unset, save leaves it out of the INSERT and the column default of 1 fills it. An
    // int64_t id counts as unset when it is zero or below. An unset updated_at is filled with
    // CURRENT_TIMESTAMP. Because save deletes the row and inserts it again, that default is taken
    // afresh on each save.
    static const Table<ServerAuth> table{"server_auth",
                                         {
                                             column("id", &ServerAuth::id, Write::Key),
                                             column("email", &ServerAuth::email),
                                             column("token", &ServerAuth::token),
                                             column("user_json", &ServerAuth::user_json),
                                             column("updated_at", &ServerAuth::updated_at, Write::Default),
                                         }};
    // This is the last of the four tables. Any new column must also be created in db.cpp, either
    // in a CREATE statement, in kAddedColumns or by a schema step.
    return table;
}

}  // namespace vidloom::catalogue::columns
