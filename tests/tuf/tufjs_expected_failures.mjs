// Scenarios that tuf-js 5.0.1 (run by tufjs_client.mjs with its defaults) is
// known to fail, each with the reason. Our client is held to all of them.
const retries = 'tuf-js retries failed requests (fetchRetry: 2 by default)';
const dateParsing = 'tuf-js reads expires with new Date(), which takes other formats (or Invalid Date, never expired)';

export default {
  'test_root_fetch_status[500]': retries,
  'test_root_fetch_status[503]': retries,
  'test_http_errors[timestamp_500]': retries,
  'test_http_errors[snapshot_503]': retries,
  'test_http_errors[targets_502]': retries,
  'test_target_download_failures[server_error]': retries,
  'test_slow_server[timestamp_no_answer]': `${retries}, also after a timeout`,
  'test_key_handling[unknown_scheme_only_key]': 'tuf-js verifies ed25519 keys whatever their scheme says',
  'test_key_handling[scheme_of_other_keytype]': 'tuf-js verifies ed25519 keys whatever their scheme says',
  'test_threshold_duplicate_keys[root-same_key_under_two_keyids]': 'tuf-js counts keyids, not distinct keys',
  'test_threshold_duplicate_keys[timestamp-same_key_under_two_keyids]': 'tuf-js counts keyids, not distinct keys',
  test_canonical_json_utf8_key_order: 'tuf-js canonical JSON sorts keys by UTF-16 code units, not UTF-8 bytes',
  'test_float_in_metadata[version_written_as_float]': 'JSON.parse turns 1.0 into the integer 1',
  'test_float_in_metadata[length_written_with_exponent]': 'JSON.parse turns 123e0 into the integer 123',
  'test_metadata_header_fields[version_zero]': 'tuf-js does not require version > 0',
  'test_metadata_header_fields[version_negative]': 'tuf-js does not require version > 0',
  'test_metadata_header_fields[expires_without_z]': dateParsing,
  'test_metadata_header_fields[expires_with_fraction]': dateParsing,
  'test_metadata_header_fields[expires_with_offset]': dateParsing,
  'test_metadata_header_fields[expires_date_only]': dateParsing,
  'test_metadata_header_fields[expires_not_a_date]': dateParsing,
  'test_delegation_path_matching[* vs .hidden]': 'in minimatch "*" does not match a leading dot',
  'test_delegation_path_matching[{a,b}.txt vs a.txt]': 'minimatch expands braces',
  'test_delegated_role_cache_reverified[same_run]':
    'tuf-js reuses a role loaded through another delegator without verifying it again',
  'test_path_traversal_target_name[..]': 'tuf-js stores target ".." as the parent of the target dir (EISDIR)',
  [String.raw`test_path_traversal_target_name[back\\..\\slash.txt]`]:
    'the WHATWG URL parser turns backslashes into path separators',
};
