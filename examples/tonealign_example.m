function tonealign_example()
% TONEALIGN_EXAMPLE  Matches a small synthetic volume to a brighter copy of itself with
% tonealign and prints how each tissue class came out.
  [x, y, z] = ndgrid(1:40, 1:48, 1:24);
  % Background, a slab and a sphere inside it: three piecewise-constant classes.
  classes = 1 + (abs(z - 12) < 8) + (((x - 20) / 10).^2 + ((y - 24) / 12).^2 + ((z - 12) / 6).^2 < 1);
  source_values = [0 200 500];
  source = source_values(classes);

  % The reference: the same scene at another size and with each class's brightness
  % scaled by its own factor, as from another scanner.
  factors = [1 1.5 1.2];
  reference_classes = classes(1:2:end, :, :);
  reference = source_values(reference_classes) .* factors(reference_classes);

  matched = tonealign(source, reference);
  printf('Source %s, reference %s, matched %s\n', mat2str(size(source)), mat2str(size(reference)), ...
         mat2str(size(matched)));
  printf('%-6s %8s %10s %15s %14s\n', 'class', 'source', 'reference', 'matched (mean)', 'largest error');
  for k = 1:3
    target = source_values(k) * factors(k);
    printf('%-6d %8g %10g %15.2f %14.3f\n', k, source_values(k), target, mean(matched(classes == k)), ...
           max(abs(matched(classes == k) - target)));
  end
end
