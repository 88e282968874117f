// redeflux: reading Deflate streams into blocks that write back bit for bit, and the model
// of the compressor that made them (hash families, chains, insertion policies, estimation,
// the stored parameter record). Self-contained: it uses nothing of the archive library.
#pragma once
#include "redeflux/add_policy.hpp"
#include "redeflux/deflate_block.hpp"
#include "redeflux/deflate_reader.hpp"
#include "redeflux/deflate_writer.hpp"
#include "redeflux/error.hpp"
#include "redeflux/estimator.hpp"
#include "redeflux/hash_algorithm.hpp"
#include "redeflux/hash_chain.hpp"
#include "redeflux/huffman.hpp"
#include "redeflux/huffman_calc.hpp"
#include "redeflux/parameters.hpp"
#include "redeflux/plain_text.hpp"
#include "redeflux/range_coder.hpp"
#include "redeflux/stream_processor.hpp"
#include "redeflux/token_predictor.hpp"
#include "redeflux/tree_predictor.hpp"
