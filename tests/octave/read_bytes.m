function bytes = read_bytes(file)
% READ_BYTES  The bytes of FILE, as a uint8 column.
  f = fopen(file, 'r');
  if f < 0
    error('test:cannotOpen', 'Cannot open %s', file);
  end
  bytes = fread(f, Inf, 'uint8=>uint8');
  fclose(f);
end
