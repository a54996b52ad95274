#pragma once
// The resource that holds the fake product's bytes (RCDATA).
#define kFakeProductResource 101
