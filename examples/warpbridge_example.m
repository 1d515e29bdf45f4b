function warpbridge_example()
% WARPBRIDGE_EXAMPLE  Registers a rotated and shifted copy of a synthetic 48^3 volume
% back onto the original with warpbridge, prints the transform that elastix found next
% to the one that undoes the distortion, and saves the middle slices of the fixed,
% moving and registered volumes side by side as warpbridge_example.png.
%
% Runs in the current folder: elastix leaves its files in ./output (created here).
  n = 48;
  params = fullfile(fileparts(mfilename('fullpath')), 'rigid_params.txt');
  if ~exist('output', 'dir')
    mkdir('output');
  end

  % Physical coordinates as the images get them: origin 0, spacing 1, ITK's x along the
  % columns, y along the rows, z along the slices.
  [y, x, z] = ndgrid(0:n - 1);
  centre = (n - 1) / 2;
  fixed = phantom3(x - centre, y - centre, z - centre);

  % The moving volume shows the scene rotated by `angle` about z and shifted by `shift`:
  % moving(q) = fixed(R (q - centre) + centre + shift).
  angle = 6 * pi / 180;
  shift = [2.5, -1.5, 1];
  R = [cos(angle), -sin(angle), 0; sin(angle), cos(angle), 0; 0, 0, 1];
  q = [x(:), y(:), z(:)] - centre;
  p = q * R' + shift;
  moving = reshape(phantom3(p(:, 1), p(:, 2), p(:, 3)), size(fixed));

  tic;
  [carried, registered] = warpbridge(fixed, moving, [1 1 1], moving, params);
  seconds = toc;

  % elastix's Euler transform maps fixed points into the moving volume:
  % T(p) = R_T (p - centre) + centre + t, which undoes the distortion when R_T = R'
  % (angle -6 degrees about z) and t = -R' * shift.
  found = transform_parameters(fullfile('output', 'TransformParameters.0.txt'));
  expected = [0, 0, -angle, -(R' * shift')'];
  printf('Registered %d^3 voxels in %.2f s\n', n, seconds);
  printf('%-22s %10s %10s\n', 'transform parameter', 'found', 'expected');
  names = {'rotation x (deg)', 'rotation y (deg)', 'rotation z (deg)', ...
           'translation x (vox)', 'translation y (vox)', 'translation z (vox)'};
  scale = [180 / pi * [1 1 1], 1 1 1];
  for k = 1:6
    printf('%-22s %10.3f %10.3f\n', names{k}, found(k) * scale(k), expected(k) * scale(k));
  end
  printf('Mean absolute difference to the fixed volume: moving %.4f, registered %.4f\n', ...
         mean(abs(moving(:) - fixed(:))), mean(abs(registered(:) - fixed(:))));
  printf('Carried volume equals the registered one: %d\n', isequal(carried, registered));

  middle = round(n / 2);
  panels = [fixed(:, :, middle), moving(:, :, middle), registered(:, :, middle)] / max(fixed(:));
  enlarged = kron(panels, ones(4));        % 4 pixels per voxel, so the slices are visible
  imwrite(uint8(255 * min(max(enlarged, 0), 1)), 'warpbridge_example.png');
  printf('Saved the middle slices (fixed | moving | registered) to warpbridge_example.png\n');
end

% An asymmetric scene of smooth blobs, so that a rotation is visible, on coordinates
% relative to the volume's centre; values in [0, 1].
function v = phantom3(x, y, z)
  blob = @(cx, cy, cz, sx, sy, sz) exp(-((x - cx).^2 / sx^2 + (y - cy).^2 / sy^2 + (z - cz).^2 / sz^2));
  v = 0.6 * blob(0, 0, 0, 14, 9, 10) + 0.4 * blob(8, 6, 2, 4, 4, 5) + 0.3 * blob(-7, -5, -3, 3, 6, 4);
  v = min(v, 1);
end

function values = transform_parameters(file)
  line = regexp(fileread(file), '\(TransformParameters ([^)]*)\)', 'tokens', 'once');
  values = str2num(strrep(line{1}, '"', ''));
end
